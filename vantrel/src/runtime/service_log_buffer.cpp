/*
 * Turns log events into lines of text and keeps the newest of them in a queue bounded by count and
 * bytes. Pushing and reading take the same mutex, and a running byte total saves walking the queue
 * on each push.
 */
#include "runtime/service_log_buffer.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace vantrel {
namespace {

// What a line counts against the byte budget: its texts and its record.
std::size_t line_bytes(const BufferedLogLine& line) {
  return sizeof(BufferedLogLine) + line.level.size() + line.target.size() + line.message.size();
}

}  // namespace

ServiceLogBuffer::ServiceLogBuffer(std::size_t wanted, std::size_t byte_budget) : shared_(std::make_shared<Shared>()) {
  shared_->capacity = std::clamp(wanted, kMinCapacity, kMaxCapacity);
  shared_->byte_budget = byte_budget;
}

void ServiceLogBuffer::push(BufferedLogLine line) const {
  // Measured before the line is moved into the queue, which would leave its texts unspecified.
  const std::size_t size = line_bytes(line);
  Shared& s = *shared_;
  std::lock_guard lock(s.mutex);
  // The empty check ends the loop when one line alone exceeds the budget; that line is then kept
  // by itself.
  while (!s.lines.empty() && (s.lines.size() >= s.capacity || s.bytes + size > s.byte_budget)) {
    s.bytes -= line_bytes(s.lines.front());
    s.lines.pop_front();
  }
  s.bytes += size;
  s.lines.push_back(std::move(line));
}

std::size_t ServiceLogBuffer::bytes() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->bytes;
}

ServiceLogTail ServiceLogBuffer::tail(std::size_t n) const {
  ServiceLogTail out;
  // Read without the lock, since only the constructor writes it.
  out.capacity = shared_->capacity;
  const Shared& s = *shared_;
  std::lock_guard lock(s.mutex);
  const std::size_t held = s.lines.size();
  // With 300 lines held, n = 0 gives 1, n = 50 gives 50 and n = 9000 is cut to 5000, then to 300.
  const std::size_t k = std::min(n == 0 ? std::size_t{1} : std::min(n, kMaxTail), held);
  out.lines.reserve(k);
  out.lines.assign(s.lines.end() - static_cast<std::ptrdiff_t>(k), s.lines.end());
  out.held = held;
  return out;
}

BufferedLogLine buffered_line(const common::log::Event& event) {
  BufferedLogLine line;
  line.level = std::string(common::log::level_name(event.level));
  line.target = event.target;
  if (!event.message.empty()) {
    line.message = event.message;
  } else {
    for (const auto& f : event.fields) {
      if (!line.message.empty()) line.message += ' ';
      line.message += f.key;
      line.message += '=';
      line.message += f.value;
    }
    // Each field is bounded; their sum is bounded here.
    if (line.message.size() > common::log::kMaxTextBytes) line.message = common::log::clip(line.message);
  }
  line.timestamp_ms =
      std::chrono::floor<std::chrono::milliseconds>(event.time.time_since_epoch()).count();
  return line;
}

}  // namespace vantrel
