#pragma once
// Server-streaming operations, as service code sees them.
//
// A streaming operation first decides whether the call can start: it returns a
// status (sent as the call's only answer) or a `ServerStream`, whose producer the
// dispatcher runs as its own task. The producer sends items through its sink in
// order; each is encoded and written as soon as the client is ready for it, with at
// most `capacity` items waiting. The status the producer returns ends the call
// (`Status::ok()` for a normal end).
//
// When the client goes away, `send` returns false and any wait the producer is in
// (a timer, a channel) is cancelled with an exception; either way the producer
// simply returns. The producer may be a lambda with captures: the dispatcher keeps
// it alive until it has finished.
//
//   co_return rpc::ServerStream<::navigation::GpsUpdate>{128,
//       [store = store_](rpc::StreamSink<::navigation::GpsUpdate> sink) -> boost::asio::awaitable<rpc::Status> {
//         boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
//         for (;;) {
//           if (!co_await sink.send(make_update(*store))) co_return rpc::Status::ok();
//           timer.expires_after(period);
//           co_await timer.async_wait(boost::asio::use_awaitable);
//         }
//       }};

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rpc/status.hpp"

namespace google::protobuf {
class Message;
}

namespace vantrel::rpc {

// Where a producer's items go: on the server, the bounded queue between the
// producer and the call (grpc/stream_channel.hpp); in a test, whatever it records.
class StreamOutlet {
public:
  virtual ~StreamOutlet() = default;
  // Encodes `item` and queues it, waiting while the queue is full. False once the
  // client has gone: the producer should return.
  virtual boost::asio::awaitable<bool> send_message(google::protobuf::Message& item) = 0;
  // True once the client has gone.
  virtual bool closed() const = 0;
};

class StreamSinkBase {
public:
  explicit StreamSinkBase(std::shared_ptr<StreamOutlet> outlet) : outlet_(std::move(outlet)) {}

  boost::asio::awaitable<bool> send_message(google::protobuf::Message& item) { return outlet_->send_message(item); }
  bool closed() const { return outlet_->closed(); }

private:
  std::shared_ptr<StreamOutlet> outlet_;
};

template <class T>
class StreamSink : public StreamSinkBase {
public:
  using StreamSinkBase::StreamSinkBase;
  boost::asio::awaitable<bool> send(T item) { co_return co_await send_message(item); }
};

template <class T>
struct ServerStream {
  std::size_t capacity = 16;  // items that may wait to be written
  std::function<boost::asio::awaitable<Status>(StreamSink<T>)> producer;
};

}  // namespace vantrel::rpc
