#include "grpc/dispatcher.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <string_view>
#include <utility>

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

// A call from its arrival until its request message arrives or it ends. Its
// lock is recursive: cancelling the call may run the call's own end on the
// cancelling thread.
struct WaitingCall {
  std::recursive_mutex mutex;
  grpc::GenericCallbackServerContext* context = nullptr;  // valid while not settled
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  bool settled = false;
};

// The calls waiting for their request message, and a sweep that cancels those
// that waited too long.
class WaitingCalls {
public:
  explicit WaitingCalls(RequestWaitLimits limits) : limits_(limits) {}

  // A new waiting call, or none when too many wait already.
  std::shared_ptr<WaitingCall> admit(grpc::GenericCallbackServerContext* context) {
    if (count_.fetch_add(1) >= limits_.max_waiting) {
      count_.fetch_sub(1);
      return nullptr;
    }
    auto call = std::make_shared<WaitingCall>();
    call->context = context;
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    return call;
  }

  // The request arrived or the call ended: it no longer counts.
  void settle(WaitingCall& call) {
    std::lock_guard lock(call.mutex);
    if (call.settled) return;
    call.settled = true;
    call.context = nullptr;
    count_.fetch_sub(1);
  }

  void stop() { stopped_ = true; }

  static boost::asio::awaitable<void> sweep(std::shared_ptr<WaitingCalls> self) {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    const auto period = std::max(std::chrono::milliseconds(50), self->limits_.max_wait / 4);
    while (!self->stopped_) {
      timer.expires_after(period);
      co_await timer.async_wait(boost::asio::use_awaitable);
      std::vector<std::shared_ptr<WaitingCall>> calls;
      {
        std::lock_guard lock(self->mutex_);
        std::erase_if(self->calls_, [](const std::shared_ptr<WaitingCall>& c) {
          std::lock_guard call_lock(c->mutex);
          return c->settled;
        });
        calls = self->calls_;
      }
      const auto now = std::chrono::steady_clock::now();
      for (const auto& call : calls) {
        std::lock_guard call_lock(call->mutex);
        if (!call->settled && now - call->since > self->limits_.max_wait) call->context->TryCancel();
      }
    }
  }

private:
  const RequestWaitLimits limits_;
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::vector<std::shared_ptr<WaitingCall>> calls_;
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
              boost::asio::any_io_executor executor, CallGate gate, std::shared_ptr<WaitingCalls> waiting,
              std::shared_ptr<WaitingCall> waiting_call)
      : context_(context),
        method_(method),
        services_(services),
        executor_(std::move(executor)),
        gate_(gate),
        waiting_(std::move(waiting)),
        waiting_call_(std::move(waiting_call)) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    waiting_->settle(*waiting_call_);
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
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
    cancellation_.cancel();  // the operation's long work stops at its next check
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (stream_) stream_->channel->close();
  }

  void OnDone() override {
    waiting_->settle(*waiting_call_);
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
      metadata.set_cancellation(cancellation_);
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
  const std::shared_ptr<WaitingCalls> waiting_;
  const std::shared_ptr<WaitingCall> waiting_call_;
  const common::CancellationToken cancellation_ = common::CancellationToken::make();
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
      waiting_(std::make_shared<WaitingCalls>(limits)) {
  services_.fill_unimplemented();
  boost::asio::co_spawn(executor_, WaitingCalls::sweep(waiting_), boost::asio::detached);
}

Dispatcher::~Dispatcher() { waiting_->stop(); }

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
  auto waiting_call = waiting_->admit(context);
  if (!waiting_call) {
    return new RefusedReactor(
        grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Too many calls are waiting to send their request"));
  }
  return new CallReactor(context, *method, services_, executor_, gate, waiting_, std::move(waiting_call));
}

}  // namespace vantrel::rpc
