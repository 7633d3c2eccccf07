#pragma once
// Watching a background task from a test: waiting for what it does, and reading
// the fields of the lines it logs.

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "vantrel/common/log.hpp"

namespace vantrel::test {

// Polls `done` until it holds (true) or `timeout` passes (false).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The value of the field `key` of `event`, or "<none>".
inline std::string field_of(const common::log::Event& event, const std::string& key) {
  for (const auto& f : event.fields) {
    if (f.key == key) return f.value;
  }
  return "<none>";
}

}  // namespace vantrel::test
