#pragma once
// The most recent log events, kept in memory for the operator's service-log view.
//
// `ServiceLogLayer` is a log sink installed beside the stdout formatter, behind
// the same filter: every event that passes becomes one `BufferedLogLine` in the
// shared `ServiceLogBuffer`, which drops its oldest line when full. Lines written
// directly to standard output or standard error are not events and are not kept.
//
// The buffer is bounded twice: by its line capacity and by a byte budget (the
// text of its lines), so that long lines cannot make it large; a line's message
// is at most the logging facade's bound.
//
// The buffer's mutex is the innermost lock of the process: it is held for one
// push or one copy, and nothing logs while holding it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vantrel/common/log.hpp"

namespace vantrel {

struct BufferedLogLine {
  std::string level;   // "TRACE", "DEBUG", "INFO", "WARN" or "ERROR"
  std::string target;  // the module path that logged it
  std::string message;  // the message, or the fields as "name=value" when it has none
  std::int64_t timestamp_ms = 0;  // Unix milliseconds of the capture

  bool operator==(const BufferedLogLine&) const = default;
};

struct ServiceLogTail {
  std::vector<BufferedLogLine> lines;  // oldest first
  std::size_t capacity = 0;
  std::size_t held = 0;  // lines the buffer held at the call
};

// A shared handle: copies share one queue.
class ServiceLogBuffer {
public:
  static constexpr std::size_t kMinCapacity = 100;
  static constexpr std::size_t kMaxCapacity = 50'000;
  static constexpr std::size_t kMaxTail = 5000;
  static constexpr std::size_t kDefaultByteBudget = 8 * 1024 * 1024;

  // The capacity is `wanted` clamped to 100..50,000.
  explicit ServiceLogBuffer(std::size_t wanted, std::size_t byte_budget = kDefaultByteBudget);

  std::size_t capacity() const { return shared_->capacity; }
  // Appends a line, first dropping the oldest while the buffer is full by lines
  // or would be over its byte budget.
  void push(BufferedLogLine line) const;
  // The bytes the held lines count against the budget.
  std::size_t bytes() const;
  // The newest min(n, 5000) lines (1 when n is 0), oldest of them first.
  ServiceLogTail tail(std::size_t n) const;

private:
  struct Shared {
    std::size_t capacity = 0;
    std::size_t byte_budget = 0;
    mutable std::mutex mutex;
    std::deque<BufferedLogLine> lines;  // oldest first
    std::size_t bytes = 0;
  };
  std::shared_ptr<Shared> shared_;
};

// The buffered form of one event: its message when it has one, else its fields
// joined by blanks.
BufferedLogLine buffered_line(const common::log::Event& event);

class ServiceLogLayer final : public common::log::Sink {
public:
  explicit ServiceLogLayer(ServiceLogBuffer buffer) : buffer_(std::move(buffer)) {}
  void write(const common::log::Event& event) override { on_event(event); }
  void on_event(const common::log::Event& event) const { buffer_.push(buffered_line(event)); }

private:
  ServiceLogBuffer buffer_;
};

}  // namespace vantrel
