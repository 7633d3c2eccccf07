#pragma once
// A flag that a call's owner raises when the caller has gone (disconnected, or
// its deadline passed). Long work polls it every few thousand steps and between
// stages, and ends early with a cancelled error. Copies share one flag; a
// default-constructed token can never be cancelled and costs nothing to poll.

#include <atomic>
#include <memory>

namespace vantrel::common {

class CancellationToken {
public:
  CancellationToken() = default;

  // A token that `cancel()` on any copy raises.
  static CancellationToken make() {
    CancellationToken token;
    token.flag_ = std::make_shared<std::atomic<bool>>(false);
    return token;
  }

  void cancel() const {
    if (flag_) flag_->store(true, std::memory_order_relaxed);
  }
  bool cancelled() const { return flag_ && flag_->load(std::memory_order_relaxed); }

private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace vantrel::common
