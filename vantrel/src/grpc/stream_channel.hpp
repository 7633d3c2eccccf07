#pragma once
// The bounded queue between a stream producer and the call that writes its items:
// encoded frames, then one final status. Either side may be on any runtime thread;
// `close` may also be called from gRPC's threads. It is the outlet that a
// producer's `StreamSink` writes to.

#include <atomic>
#include <cstddef>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <grpcpp/support/byte_buffer.h>

#include "rpc/server_stream.hpp"
#include "rpc/status.hpp"

namespace vantrel::rpc {

class StreamChannel final : public StreamOutlet {
public:
  // An encoded item, or the status that ends the stream.
  using Item = std::variant<grpc::ByteBuffer, Status>;

  StreamChannel(boost::asio::any_io_executor executor, std::size_t capacity);

  // Queues an encoded item; false when the channel is closed.
  boost::asio::awaitable<bool> send(grpc::ByteBuffer frame);
  // Encodes the item and queues it.
  boost::asio::awaitable<bool> send_message(google::protobuf::Message& item) override;
  // Queues the final status; does nothing when the channel is closed.
  boost::asio::awaitable<void> finish(Status status);
  // The next item; none once the channel is closed.
  boost::asio::awaitable<std::optional<Item>> receive();

  // Completes once the channel is closed.
  boost::asio::awaitable<void> wait_closed();

  // Ends the stream from the reading side: pending and later sends fail.
  void close();
  bool closed() const override { return closed_.load(std::memory_order_acquire); }

private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Item)> channel_;
  // Never sent on: its waiters wake when it is closed.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> closed_signal_;
  std::atomic<bool> closed_{false};
};

}  // namespace vantrel::rpc
