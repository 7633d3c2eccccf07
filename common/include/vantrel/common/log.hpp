#pragma once
// The logging facade: events with a level, a target (the module path), a message
// and named fields. One filter, read from an environment variable, decides which
// events reach the sinks (the stdout formatter, the service-log capture, tests).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vantrel::common::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);
std::optional<Level> parse_level(std::string_view text);  // case-insensitive

// A number as the system shows it: shortest round-trip decimal, no exponent,
// no ".0" on whole numbers.
std::string plain(double value);

// The longest message and field value an event keeps, in bytes: a request can
// carry megabytes of text (a path, a name), and a log line must not.
inline constexpr std::size_t kMaxTextBytes = 1024;

// `text` cut to at most `max_bytes` bytes at a character boundary, with "…"
// appended when anything was cut.
std::string clip(std::string_view text, std::size_t max_bytes = kMaxTextBytes);

struct Field {
  std::string key;
  std::string value;
};
using Fields = std::vector<Field>;

template <class T>
Field field(std::string_view key, const T& value) {
  if constexpr (std::is_floating_point_v<T>) {
    return {std::string(key), plain(static_cast<double>(value))};
  } else {
    return {std::string(key), fmt::format("{}", value)};
  }
}

struct Event {
  Level level;
  std::string target;
  std::string message;
  Fields fields;
  std::chrono::system_clock::time_point time;
};

// Per-target level directives, e.g. "info", "velmora_routing=debug,warn".
// A directive names a target prefix (whole path segments) and a level; the most
// specific matching target wins. Invalid directives are skipped; with none valid
// only errors pass.
class Filter {
public:
  Filter();  // errors only
  static Filter parse(std::string_view directives);
  // From the environment variable (VANTREL_LOG unless named); unset = errors only.
  static Filter from_env(const char* variable = "VANTREL_LOG");

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive lets through (for a cheap first check).
  Level most_verbose() const { return most_verbose_; }

private:
  struct Directive {
    std::string target;  // empty = every target
    Level level;
  };
  std::vector<Directive> directives_;  // most specific first
  Level most_verbose_ = Level::Error;
};

class Sink {
public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

// Process-wide dispatch: the logging facility, like the standard streams, is one
// per process. Sinks are called in the order they were added.
void set_filter(Filter filter);
void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);
bool enabled(Level level, std::string_view target);
// Cuts the message and every field value to kMaxTextBytes, then hands the event to every sink.
void dispatch(Event event);

// Writes formatted lines to standard output; colours unless NO_COLOR is set.
std::shared_ptr<Sink> make_stdout_sink(bool ansi_colours);
// One formatted line, without colours and without the trailing newline.
std::string format_line(const Event& event, bool ansi_colours = false);

class Logger {
public:
  constexpr explicit Logger(std::string_view target) : target_(target) {}
  std::string_view target() const { return target_; }
  bool enabled(Level level) const { return log::enabled(level, target_); }

#define VANTREL_LOG_LEVEL_METHOD(name, level)                                              \
  template <class... A>                                                                   \
  void name(fmt::format_string<A...> f, A&&... a) const {                                 \
    if (enabled(level)) emit(level, {}, fmt::format(f, std::forward<A>(a)...));            \
  }                                                                                       \
  template <class... A>                                                                   \
  void name(Fields fields, fmt::format_string<A...> f, A&&... a) const {                  \
    if (enabled(level)) emit(level, std::move(fields), fmt::format(f, std::forward<A>(a)...)); \
  }
  VANTREL_LOG_LEVEL_METHOD(trace, Level::Trace)
  VANTREL_LOG_LEVEL_METHOD(debug, Level::Debug)
  VANTREL_LOG_LEVEL_METHOD(info, Level::Info)
  VANTREL_LOG_LEVEL_METHOD(warn, Level::Warn)
  VANTREL_LOG_LEVEL_METHOD(error, Level::Error)
#undef VANTREL_LOG_LEVEL_METHOD

  void emit(Level level, Fields fields, std::string message) const;

private:
  std::string_view target_;
};

// Collects events in memory; for tests. Adding it sets the filter to `directives`;
// the destructor restores errors-only and removes the sink.
class CaptureSink : public Sink {
public:
  void write(const Event& event) override;
  std::vector<Event> events() const;
  std::vector<std::string> messages(Level level) const;
  void clear();

private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

class ScopedCapture {
public:
  explicit ScopedCapture(std::string_view directives = "trace");
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }
  std::vector<std::string> messages(Level level) const { return sink_->messages(level); }
  std::vector<Event> events() const { return sink_->events(); }

private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace vantrel::common::log
