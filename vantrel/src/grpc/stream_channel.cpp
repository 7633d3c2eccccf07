/*
 * Carries a stream's items and its closing status through one bounded channel, so the status
 * arrives after the items queued before it. A full channel suspends the producer until the reader
 * takes something, and closing wakes those waiting to send.
 */
#include "grpc/stream_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <google/protobuf/message.h>

#include "grpc/codec.hpp"

namespace vantrel::rpc {

namespace {
constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);
}

// A capacity of 0 would leave no buffer and make each send wait for a receiver, so at least one
// slot is kept.
StreamChannel::StreamChannel(boost::asio::any_io_executor executor, std::size_t capacity)
    : channel_(executor, capacity == 0 ? 1 : capacity), closed_signal_(executor, 0) {}

boost::asio::awaitable<bool> StreamChannel::send(grpc::ByteBuffer frame) {
  if (closed()) co_return false;
  auto [error] = co_await channel_.async_send(boost::system::error_code(), Item(std::move(frame)), tuple_awaitable);
  co_return !error;
}

boost::asio::awaitable<void> StreamChannel::finish(Status status) {
  if (closed()) co_return;
  co_await channel_.async_send(boost::system::error_code(), Item(std::move(status)), tuple_awaitable);
}

boost::asio::awaitable<std::optional<StreamChannel::Item>> StreamChannel::receive() {
  auto [error, item] = co_await channel_.async_receive(tuple_awaitable);
  if (error) co_return std::nullopt;
  co_return std::move(item);
}

boost::asio::awaitable<void> StreamChannel::wait_closed() {
  if (closed()) co_return;
  // If close runs between the check and this wait, the receive on the closed channel still
  // completes at once with an error.
  co_await closed_signal_.async_receive(tuple_awaitable);
}

void StreamChannel::close() {
  closed_.store(true, std::memory_order_release);
  channel_.close();
  closed_signal_.close();
}

boost::asio::awaitable<bool> StreamChannel::send_message(google::protobuf::Message& item) {
  co_return co_await send(encode_message(item));
}

}  // namespace vantrel::rpc
