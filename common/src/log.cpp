/*
 * Turns log calls into events, filters by level and target, and hands events to the registered
 * sinks. One process-wide dispatcher holds the current filter and the sink list. enabled() answers
 * from two atomics without a lock; emit() stamps an event with the time, and dispatch() clips long
 * text, copies the sink list under the shared lock and writes to each sink. Neither emit() nor
 * dispatch() looks at the filter, so that check belongs before them. Capturing for tests swaps the
 * same global filter and adds a sink, so it affects the whole process.
 */
#include "vantrel/common/log.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <shared_mutex>

#include "vantrel/common/time.hpp"

namespace vantrel::common::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return std::nullopt;
}

std::string plain(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Fixed notation without a precision gives the shortest digits that read back to the same
  // double, so 1e21 is written out in full. The longest results, for the tiniest doubles, run to
  // about 330 characters and fit.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buf, end);
}

// ---- filter ----------------------------------------------------------------

Filter::Filter() = default;

namespace {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::ranges::all_of(t, [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
}

// `prefix` matches `target` when it equals it or is followed by "::".
bool target_matches(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

// Reads comma-separated items of the form level, target or target=level and skips those it cannot
// read. "warn,velmora_routing=debug" gives velmora_routing at Debug, then the empty target at
// Warn, and a most verbose level of Debug. With no usable item the default filter is returned.
Filter Filter::parse(std::string_view text) {
  Filter filter;
  std::vector<Directive> parsed;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = trim_ascii(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        parsed.push_back({"", *level});
      } else if (valid_target(item)) {
        // A bare target lets all its levels through. A misspelt level such as "inof" also ends up
        // here, as a target.
        parsed.push_back({std::string(item), Level::Trace});
      }
      continue;
    }
    std::string_view target = trim_ascii(item.substr(0, eq));
    auto level = parse_level(trim_ascii(item.substr(eq + 1)));
    if (!level || !valid_target(target)) continue;
    parsed.push_back({std::string(target), *level});
  }
  if (parsed.empty()) return filter;
  // Longest target first; among equals the later directive wins.
  std::ranges::stable_sort(parsed, [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // Walking backwards meets the latest of equal targets first and keeps that one: "a=info,a=debug"
  // leaves a at Debug. The walk also reverses the order to shortest first, hence the second sort.
  std::vector<Directive> unique;
  for (auto it = parsed.rbegin(); it != parsed.rend(); ++it) {
    if (std::ranges::none_of(unique, [&](const Directive& d) { return d.target == it->target; })) unique.push_back(*it);
  }
  std::ranges::stable_sort(unique, [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  filter.directives_ = std::move(unique);
  bool has_default = false;
  Level verbose = Level::Error;
  for (const auto& d : filter.directives_) {
    verbose = std::min(verbose, d.level);
    has_default = has_default || d.target.empty();
  }
  // The empty target matches everything, so it must come last. verbose starts at Error and needs
  // no update for it.
  if (!has_default) filter.directives_.push_back({"", Level::Error});
  filter.most_verbose_ = verbose;
  return filter;
}

Filter Filter::from_env(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return Filter();
  return parse(value);
}

bool Filter::enabled(Level level, std::string_view target) const {
  // Refuses before any string is compared, as no directive admits a level below the most verbose
  // one.
  if (level < most_verbose_) return false;
  for (const auto& d : directives_) {
    // Directives run longest first, so the first match is the most specific and settles the
    // answer, even when a shorter one would allow the level.
    if (target_matches(d.target, target)) return level >= d.level;
  }
  return level >= Level::Error;
}

// ---- dispatch ----------------------------------------------------------------

namespace {

// The filter is read on every log call from every thread, so reading it takes no
// lock: each filter set is kept, immutable, for the life of the process and the
// current one is published through an atomic pointer. Filters are set at start-up
// and by tests, a few hundred bytes each. The sinks change as rarely but are only
// read for an event that passes, under the shared lock.
struct Dispatcher {
  Dispatcher() {
    filters.push_back(std::make_unique<const Filter>());
    filter.store(filters.back().get(), std::memory_order_release);
  }

  std::shared_mutex mutex;
  std::vector<std::unique_ptr<const Filter>> filters;  // every filter set, guarded by `mutex`
  std::atomic<const Filter*> filter{nullptr};          // the current one, one of `filters`
  std::atomic<bool> has_sinks{false};
  std::vector<std::shared_ptr<Sink>> sinks;
};

Dispatcher& dispatcher() {
  static Dispatcher instance;
  return instance;
}

}  // namespace

void set_filter(Filter filter) {
  auto& d = dispatcher();
  std::unique_lock lock(d.mutex);
  // Owned by the vector before it is published. Growing the vector moves the unique_ptrs but not
  // the filters, so pointers already loaded by other threads stay valid.
  d.filters.push_back(std::make_unique<const Filter>(std::move(filter)));
  d.filter.store(d.filters.back().get(), std::memory_order_release);
}

void add_sink(std::shared_ptr<Sink> sink) {
  auto& d = dispatcher();
  std::unique_lock lock(d.mutex);
  d.sinks.push_back(std::move(sink));
  d.has_sinks.store(true, std::memory_order_release);
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  auto& d = dispatcher();
  std::unique_lock lock(d.mutex);
  // Removes every entry equal to sink, so one added twice is gone after one call. A dispatch that
  // has already copied the list may still write to the sink, and its shared_ptr keeps the sink
  // alive.
  std::erase(d.sinks, sink);
  d.has_sinks.store(!d.sinks.empty(), std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
  auto& d = dispatcher();
  return d.has_sinks.load(std::memory_order_acquire) &&
         d.filter.load(std::memory_order_acquire)->enabled(level, target);
}

// The ellipsis takes three bytes on top of the kept text, so the result can exceed max_bytes. For
// "aéb" and a limit of 2, the byte at 2 is the second of é, the cut moves back to 1 and the result
// is "a…".
std::string clip(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  // Back up over UTF-8 continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "\u2026";
  return out;
}

void dispatch(Event event) {
  if (event.message.size() > kMaxTextBytes) event.message = clip(event.message);
  for (Field& f : event.fields) {
    if (f.value.size() > kMaxTextBytes) f.value = clip(f.value);
  }
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    auto& d = dispatcher();
    std::shared_lock lock(d.mutex);
    // Copied so that sinks write outside the lock: a slow one does not hold up add_sink or
    // remove_sink, and a sink may call them from write without deadlock.
    sinks = d.sinks;
  }
  for (const auto& sink : sinks) sink->write(event);
}

void Logger::emit(Level level, Fields fields, std::string message) const {
  dispatch(Event{level, std::string(target_), std::move(message), std::move(fields), std::chrono::system_clock::now()});
}

// ---- stdout formatter -------------------------------------------------------------

std::string format_line(const Event& event, bool ansi) {
  static constexpr std::string_view colours[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
  std::string line = rfc3339_utc(event.time) + " ";
  std::string_view name = level_name(event.level);
  std::string padded = fmt::format("{:>5}", name);
  if (ansi) {
    // Indexing relies on Trace to Error having the values 0 to 4 in that order.
    line += colours[static_cast<int>(event.level)];
    line += padded;
    line += "\x1b[0m";
  } else {
    line += padded;
  }
  line += ' ';
  line += event.target;
  line += ':';
  // Message and fields, one blank between the parts that are present.
  if (!event.message.empty()) {
    line += ' ';
    line += event.message;
  }
  for (const auto& f : event.fields) {
    line += ' ';
    line += f.key;
    line += '=';
    line += f.value;
  }
  return line;
}

namespace {

class StdoutSink final : public Sink {
public:
  explicit StdoutSink(bool ansi) : ansi_(ansi) {}
  void write(const Event& event) override {
    std::string line = format_line(event, ansi_);
    line += '\n';
    // One fwrite covers the line and its newline: stdio locks the stream per call, so lines from
    // several threads stay whole.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

private:
  bool ansi_;
};

}  // namespace

std::shared_ptr<Sink> make_stdout_sink(bool ansi) { return std::make_shared<StdoutSink>(ansi); }

// ---- capture for tests ----------------------------------------------------------

void CaptureSink::write(const Event& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

std::vector<Event> CaptureSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> CaptureSink::messages(Level level) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : events_)
    if (e.level == level) out.push_back(e.message);
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

ScopedCapture::ScopedCapture(std::string_view directives) : sink_(std::make_shared<CaptureSink>()) {
  set_filter(Filter::parse(directives));
  add_sink(sink_);
}

ScopedCapture::~ScopedCapture() {
  remove_sink(sink_);
  // Sets the default filter, not the one in force before the capture, so a capture must not be
  // nested in another that still has to record lower levels.
  set_filter(Filter());
}

}  // namespace vantrel::common::log
