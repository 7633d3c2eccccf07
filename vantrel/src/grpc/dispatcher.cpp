#include "grpc/dispatcher.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "grpc/method_table.hpp"
#include "grpc/stream_channel.hpp"
#include "vantrel/common/log.hpp"

namespace vantrel::rpc {

namespace {

constexpr common::log::Logger log("vantrel::grpc");

// A status message can carry request text (a path of megabytes); clients refuse
// trailers over 8 KiB, so a longer message would only turn into a transport error.
constexpr std::size_t kMaxStatusMessageBytes = 4096;

grpc::Status to_grpc(const Status& status) {
  return grpc::Status(static_cast<grpc::StatusCode>(status.code()),
                      common::log::clip(status.message(), kMaxStatusMessageBytes));
}

const grpc::Status internal_fault(grpc::StatusCode::INTERNAL, "internal error");

}  // namespace

// A call from its arrival until gRPC is done with it. Its lock is recursive:
// cancelling the call may run the call's own end on the cancelling thread.
struct TrackedCall {
  explicit TrackedCall(grpc::GenericCallbackServerContext* c, bool s) : context(c), streaming(s) {}

  std::recursive_mutex mutex;
  grpc::GenericCallbackServerContext* context;  // valid until done
  const bool streaming;
  bool waiting = true;  // for its request message
  const std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  // Raised when the client goes away, its deadline passes or the server stops.
  const common::CancellationToken cancellation = common::CancellationToken::make();
};

// The calls in progress: a bound on those waiting for their request message and a
// sweep that cancels those that waited too long; and the stop, which refuses new
// calls and ends the long work of those in progress.
class CallTracker {
public:
  explicit CallTracker(RequestWaitLimits limits) : limits_(limits) {}

  // A new call, or the status that refuses it.
  std::variant<std::shared_ptr<TrackedCall>, grpc::Status> admit(grpc::GenericCallbackServerContext* context,
                                                                 bool streaming) {
    std::lock_guard lock(mutex_);
    if (stopping_) return stopping_status();
    if (waiting_ >= limits_.max_waiting) {
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Too many calls are waiting to send their request");
    }
    ++waiting_;
    auto call = std::make_shared<TrackedCall>(context, streaming);
    calls_.insert(call);
    return call;
  }

  // The request arrived: the call no longer waits. False once the server is
  // stopping: the call must not start.
  bool request_arrived(TrackedCall& call) {
    {
      std::lock_guard call_lock(call.mutex);
      stop_waiting(call);
    }
    std::lock_guard lock(mutex_);
    return !stopping_;
  }

  // gRPC is done with the call.
  void done(const std::shared_ptr<TrackedCall>& call) {
    {
      std::lock_guard call_lock(call->mutex);
      stop_waiting(*call);
      call->context = nullptr;
    }
    std::lock_guard lock(mutex_);
    calls_.erase(call);
    if (calls_.empty()) ended_.notify_all();
  }

  // Waits until no call is in progress, or until `deadline`.
  void wait_for_calls(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    ended_.wait_until(lock, deadline, [this] { return calls_.empty(); });
  }

  // New calls are refused from now on. Calls in progress have their long work
  // ended (route searches poll the token); streams, which would never end by
  // themselves, and calls still waiting for their request are cancelled. Other
  // unary calls run on to their end and are answered with their outcome.
  void stop_taking_calls() {
    for (const auto& call : calls(/*stop=*/true)) {
      std::lock_guard call_lock(call->mutex);
      if (call->context == nullptr) continue;
      call->cancellation.cancel();
      if (call->streaming || call->waiting) call->context->TryCancel();
    }
  }

  static grpc::Status stopping_status() {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "The service is stopping");
  }

  void close() { closed_ = true; }

  static boost::asio::awaitable<void> sweep(std::shared_ptr<CallTracker> self) {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    const auto period = std::max(std::chrono::milliseconds(50), self->limits_.max_wait / 4);
    while (!self->closed_) {
      timer.expires_after(period);
      co_await timer.async_wait(boost::asio::use_awaitable);
      const auto now = std::chrono::steady_clock::now();
      for (const auto& call : self->calls(/*stop=*/false)) {
        std::lock_guard call_lock(call->mutex);
        if (call->waiting && call->context != nullptr && now - call->since > self->limits_.max_wait) {
          call->context->TryCancel();
        }
      }
    }
  }

private:
  // A copy of the calls in progress, so that no call's lock is taken under the
  // tracker's (a call's end takes them the other way round).
  std::vector<std::shared_ptr<TrackedCall>> calls(bool stop) {
    std::lock_guard lock(mutex_);
    if (stop) stopping_ = true;
    return {calls_.begin(), calls_.end()};
  }

  // Under the call's lock.
  void stop_waiting(TrackedCall& call) {
    if (!call.waiting) return;
    call.waiting = false;
    std::lock_guard lock(mutex_);
    --waiting_;
  }

  const RequestWaitLimits limits_;
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::condition_variable ended_;  // the last call in progress has ended
  bool stopping_ = false;                                   // guarded by `mutex_`
  std::size_t waiting_ = 0;                                 // guarded by `mutex_`
  std::unordered_set<std::shared_ptr<TrackedCall>> calls_;  // guarded by `mutex_`
};

namespace {

// A call answered at once, its body left unread: a path that names no method, or a
// caller without the credential its method needs.
class RefusedReactor final : public grpc::ServerGenericBidiReactor {
public:
  explicit RefusedReactor(const grpc::Status& status) { Finish(status); }
  void OnDone() override { delete this; }
};

// What a stream's writer and its producer share.
struct StreamState {
  StreamState(const boost::asio::any_io_executor& executor, std::size_t capacity)
      : channel(std::make_shared<StreamChannel>(executor, capacity)),
        strand(boost::asio::make_strand(executor)),
        write_done(executor, 1) {}

  std::shared_ptr<StreamChannel> channel;
  // The producer runs on this strand, so that stopping it is ordered with its own steps.
  boost::asio::strand<boost::asio::any_io_executor> strand;
  // One outcome per write; at most one write is outstanding.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)> write_done;
};

using Producer = std::function<boost::asio::awaitable<Status>(std::shared_ptr<StreamChannel>)>;

boost::asio::awaitable<Status> run_producer(Producer producer, std::shared_ptr<StreamChannel> channel) {
  try {
    co_return co_await producer(channel);
  } catch (const std::exception& e) {
    // A wait cancelled because the client left is the normal way out.
    if (!channel->closed()) log.error("Stream producer failed: {}", e.what());
  } catch (...) {
    if (!channel->closed()) log.error("Stream producer failed");
  }
  co_return Status::internal("internal error");
}

// Runs the producer until it ends, then queues its final status; once the
// channel closes (the client has gone) the producer's current wait is cancelled.
boost::asio::awaitable<void> produce(Producer producer, std::shared_ptr<StreamChannel> channel) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::variant<Status, std::monostate> outcome =
      co_await (run_producer(std::move(producer), channel) || channel->wait_closed());
  if (outcome.index() == 0) co_await channel->finish(std::move(std::get<0>(outcome)));
}

class CallReactor final : public grpc::ServerGenericBidiReactor {
public:
  CallReactor(grpc::GenericCallbackServerContext* context, const MethodEntry& method, const services::ServiceSet& services,
              boost::asio::any_io_executor executor, CallGate gate, std::shared_ptr<CallTracker> tracker,
              std::shared_ptr<TrackedCall> call)
      : context_(context),
        method_(method),
        services_(services),
        executor_(std::move(executor)),
        gate_(gate),
        tracker_(std::move(tracker)),
        call_(std::move(call)) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    const bool may_start = tracker_->request_arrived(*call_);
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
      return;
    }
    if (!may_start) {
      Finish(CallTracker::stopping_status());
      return;
    }
    const std::size_t length = request_.Length();
    if (length > max_request_message_bytes) {
      Finish(grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                          fmt::format("Error, message length too large: found {} bytes, the limit is: {} bytes", length,
                                      max_request_message_bytes)));
      return;
    }
    boost::asio::co_spawn(executor_, run(), boost::asio::detached);
  }

  void OnWriteDone(bool ok) override {
    if (auto state = stream_state()) state->write_done.try_send(boost::system::error_code(), ok);
  }

  void OnCancel() override {
    call_->cancellation.cancel();  // the operation's long work stops at its next check
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (stream_) stream_->channel->close();
  }

  void OnDone() override {
    tracker_->done(call_);
    delete this;
  }

private:
  // The call's task: everything from decoding to the final status. The reactor
  // stays alive until Finish, which is the last thing this does.
  boost::asio::awaitable<void> run() {
    grpc::Status status;
    bool respond = false;
    try {
      Metadata metadata;
      for (const auto& [key, value] : context_->client_metadata()) {
        const std::string_view name(key.data(), key.size());
        if (name == kAuthorizationHeader) continue;
        metadata.add(std::string(name), std::string(value.data(), value.size()));
      }
      metadata.set_cancellation(call_->cancellation);
      const std::span<const std::uint8_t> body = request_bytes();
      if (method_.kind == MethodKind::Unary) {
        RpcResult<grpc::ByteBuffer> result = co_await method_.unary(services_, gate_, body, std::move(metadata));
        if (result) {
          response_ = std::move(*result);
          respond = true;
        } else {
          status = to_grpc(result.error());
        }
      } else {
        RpcResult<StartedStream> started = co_await method_.stream(services_, gate_, body, std::move(metadata));
        // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
        if (started) {
          status = co_await pump(std::move(*started));
        } else {
          status = to_grpc(started.error());
        }
      }
    } catch (const std::exception& e) {
      log.error("Call {} failed: {}", context_->method(), e.what());
      status = internal_fault;
      respond = false;
    } catch (...) {
      log.error("Call {} failed", context_->method());
      status = internal_fault;
      respond = false;
    }
    if (respond) {
      StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
    } else {
      Finish(status);
    }
  }

  std::span<const std::uint8_t> request_bytes() {
    if (request_.Length() == 0) return {};
    if (!request_.TrySingleSlice(&request_slice_).ok()) {
      if (!request_.DumpToSingleSlice(&request_slice_).ok()) throw std::runtime_error("request bytes unavailable");
    }
    return {request_slice_.begin(), request_slice_.size()};
  }

  // Writes the producer's items one at a time until it ends or the client goes.
  boost::asio::awaitable<grpc::Status> pump(StartedStream started) {
    auto state = std::make_shared<StreamState>(executor_, started.capacity);
    boost::asio::co_spawn(state->strand, produce(std::move(started.producer), state->channel), boost::asio::detached);
    {
      std::lock_guard lock(mutex_);
      stream_ = state;
      if (cancelled_) state->channel->close();
    }
    grpc::Status final_status(grpc::StatusCode::CANCELLED, "");
    for (;;) {
      std::optional<StreamChannel::Item> item = co_await state->channel->receive();
      if (!item) break;  // closed: the client has gone
      if (const Status* end = std::get_if<Status>(&*item)) {
        final_status = to_grpc(*end);
        break;
      }
      frame_ = std::move(std::get<grpc::ByteBuffer>(*item));
      StartWrite(&frame_);
      auto [error, ok] = co_await state->write_done.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (error || !ok) break;
    }
    state->channel->close();  // a producer still running stops here
    co_return final_status;
  }

  std::shared_ptr<StreamState> stream_state() {
    std::lock_guard lock(mutex_);
    return stream_;
  }

  grpc::GenericCallbackServerContext* context_;
  const MethodEntry& method_;
  const services::ServiceSet& services_;
  boost::asio::any_io_executor executor_;
  const CallGate gate_;
  const std::shared_ptr<CallTracker> tracker_;
  const std::shared_ptr<TrackedCall> call_;
  grpc::ByteBuffer request_;
  grpc::Slice request_slice_;
  grpc::ByteBuffer response_;
  grpc::ByteBuffer frame_;
  // Guards the two fields below between the call's task and gRPC's cancellation
  // callback; held only to read or set them.
  std::mutex mutex_;
  bool cancelled_ = false;
  std::shared_ptr<StreamState> stream_;
};

}  // namespace

Dispatcher::Dispatcher(boost::asio::any_io_executor executor, services::ServiceSet services,
                       std::optional<OperatorCredential> credential, RequestWaitLimits limits)
    : executor_(std::move(executor)),
      services_(std::move(services)),
      credential_(std::move(credential)),
      tracker_(std::make_shared<CallTracker>(limits)) {
  services_.fill_unimplemented();
  boost::asio::co_spawn(executor_, CallTracker::sweep(tracker_), boost::asio::detached);
}

Dispatcher::~Dispatcher() { tracker_->close(); }

void Dispatcher::stop_taking_calls() { tracker_->stop_taking_calls(); }

void Dispatcher::wait_for_calls(std::chrono::steady_clock::time_point deadline) { tracker_->wait_for_calls(deadline); }

grpc::ServerGenericBidiReactor* Dispatcher::CreateReactor(grpc::GenericCallbackServerContext* context) {
  std::string_view path = context->method();
  path = path.substr(0, path.find('?'));
  const MethodEntry* method = find_method(path);
  if (method == nullptr) return new RefusedReactor(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));

  CallGate gate;
  if (credential_) {
    const AccessPolicy policy = access_policy(method->path);
    if (policy.access != Access::Open) {
      std::optional<std::string_view> authorization;
      const auto& headers = context->client_metadata();
      if (auto it = headers.find(grpc::string_ref(kAuthorizationHeader.data(), kAuthorizationHeader.size()));
          it != headers.end()) {
        authorization = std::string_view(it->second.data(), it->second.size());
      }
      gate = CallGate(policy, credential_->accepts(authorization));
      if (gate.refuses_before_request()) return new RefusedReactor(to_grpc(operator_credential_required()));
    }
  }
  auto admitted = tracker_->admit(context, method->kind == MethodKind::ServerStream);
  if (auto* refused = std::get_if<grpc::Status>(&admitted)) return new RefusedReactor(*refused);
  return new CallReactor(context, *method, services_, executor_, gate, tracker_,
                         std::move(std::get<std::shared_ptr<TrackedCall>>(admitted)));
}

}  // namespace vantrel::rpc
