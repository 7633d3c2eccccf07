#include "runtime/service_log_buffer.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace vantrel {
namespace {
constexpr std::size_t kInitialRoom = 4096;
}  // namespace

ServiceLogBuffer::ServiceLogBuffer(std::size_t wanted) : shared_(std::make_shared<Shared>()) {
  shared_->capacity = std::clamp(wanted, kMinCapacity, kMaxCapacity);
  shared_->lines.reserve(std::min(shared_->capacity, kInitialRoom));
}

void ServiceLogBuffer::push(BufferedLogLine line) const {
  Shared& s = *shared_;
  std::lock_guard lock(s.mutex);
  if (s.lines.size() < s.capacity) {
    s.lines.push_back(std::move(line));
  } else {
    s.lines[s.start] = std::move(line);  // replaces the oldest
    s.start = (s.start + 1) % s.capacity;
  }
}

ServiceLogTail ServiceLogBuffer::tail(std::size_t n) const {
  ServiceLogTail out;
  out.capacity = shared_->capacity;
  const Shared& s = *shared_;
  std::lock_guard lock(s.mutex);
  const std::size_t held = s.lines.size();
  const std::size_t k = std::min(n == 0 ? std::size_t{1} : std::min(n, kMaxTail), held);
  out.lines.reserve(k);
  for (std::size_t i = held - k; i < held; ++i) out.lines.push_back(s.lines[(s.start + i) % held]);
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
  }
  line.timestamp_ms =
      std::chrono::floor<std::chrono::milliseconds>(event.time.time_since_epoch()).count();
  return line;
}

}  // namespace vantrel
