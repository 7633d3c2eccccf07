#include "grpc/dispatcher.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "grpc/method_table.hpp"
#include "grpc/stream_channel.hpp"
#include "vantrel/common/log.hpp"

namespace vantrel::rpc {

namespace {

constexpr common::log::Logger log("vantrel::grpc");

grpc::Status to_grpc(const Status& status) {
  return grpc::Status(static_cast<grpc::StatusCode>(status.code()), status.message());
}

const grpc::Status internal_fault(grpc::StatusCode::INTERNAL, "internal error");

// A path that names no method: answered at once, the body left unread.
class UnknownPathReactor final : public grpc::ServerGenericBidiReactor {
public:
  UnknownPathReactor() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
  void OnDone() override { delete this; }
};

// What a stream's writer and its producer share.
struct StreamState : std::enable_shared_from_this<StreamState> {
  StreamState(const boost::asio::any_io_executor& executor, std::size_t capacity)
      : channel(std::make_shared<StreamChannel>(executor, capacity)),
        strand(boost::asio::make_strand(executor)),
        write_done(executor, 1) {}

  std::shared_ptr<StreamChannel> channel;
  // The producer runs on this strand, so that its cancellation is raised in order with its own steps.
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal cancel;
  // One outcome per write; at most one write is outstanding.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)> write_done;

  // The client has gone or the call is ending: refuse further items and wake the producer.
  void close() {
    channel->close();
    boost::asio::post(strand, [self = shared_from_this()] { self->cancel.emit(boost::asio::cancellation_type::terminal); });
  }
};

boost::asio::awaitable<void> produce(std::function<boost::asio::awaitable<Status>(std::shared_ptr<StreamChannel>)> producer,
                                     std::shared_ptr<StreamState> state) {
  Status final_status;
  try {
    final_status = co_await producer(state->channel);
  } catch (const std::exception& e) {
    // A cancelled wait after the client left is the normal way out.
    if (!state->channel->closed()) log.error("Stream producer failed: {}", e.what());
    final_status = Status::internal("internal error");
  } catch (...) {
    if (!state->channel->closed()) log.error("Stream producer failed");
    final_status = Status::internal("internal error");
  }
  co_await state->channel->finish(std::move(final_status));
}

class CallReactor final : public grpc::ServerGenericBidiReactor {
public:
  CallReactor(grpc::GenericCallbackServerContext* context, const MethodEntry& method, const ServiceSet& services,
              boost::asio::any_io_executor executor)
      : context_(context), method_(method), services_(services), executor_(std::move(executor)) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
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
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (stream_) stream_->close();
  }

  void OnDone() override { delete this; }

private:
  // The call's task: everything from decoding to the final status. The reactor
  // stays alive until Finish, which is the last thing this does.
  boost::asio::awaitable<void> run() {
    grpc::Status status;
    bool respond = false;
    try {
      Metadata metadata;
      for (const auto& [key, value] : context_->client_metadata()) {
        metadata.add(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
      }
      const std::span<const std::uint8_t> body = request_bytes();
      if (method_.kind == MethodKind::Unary) {
        RpcResult<grpc::ByteBuffer> result = co_await method_.unary(services_, body, std::move(metadata));
        if (result) {
          response_ = std::move(*result);
          respond = true;
        } else {
          status = to_grpc(result.error());
        }
      } else {
        RpcResult<StartedStream> started = co_await method_.stream(services_, body, std::move(metadata));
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
    boost::asio::co_spawn(state->strand, produce(std::move(started.producer), state),
                          boost::asio::bind_cancellation_slot(state->cancel.slot(), boost::asio::detached));
    {
      std::lock_guard lock(mutex_);
      stream_ = state;
      if (cancelled_) state->close();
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
    state->close();  // a producer still running stops here
    co_return final_status;
  }

  std::shared_ptr<StreamState> stream_state() {
    std::lock_guard lock(mutex_);
    return stream_;
  }

  grpc::GenericCallbackServerContext* context_;
  const MethodEntry& method_;
  const ServiceSet& services_;
  boost::asio::any_io_executor executor_;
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

Dispatcher::Dispatcher(boost::asio::any_io_executor executor, ServiceSet services)
    : executor_(std::move(executor)), services_(std::move(services)) {
  services_.fill_unimplemented();
}

grpc::ServerGenericBidiReactor* Dispatcher::CreateReactor(grpc::GenericCallbackServerContext* context) {
  std::string_view path = context->method();
  path = path.substr(0, path.find('?'));
  const MethodEntry* method = find_method(path);
  if (method == nullptr) return new UnknownPathReactor();
  return new CallReactor(context, *method, services_, executor_);
}

}  // namespace vantrel::rpc
