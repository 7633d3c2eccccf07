/*
 * Binds UDP sockets to configured addresses and feeds what they receive to one handler.
 * bind_udp_sockets() yields one socket per address text, in the same order, and
 * receive_datagrams() runs a loop on each until the first of them ends. The loops share a strand,
 * the handler and a slot for the first failure, so neither the slot nor the handler needs a lock
 * against the other loops.
 */
#include "esp32can/udp_receiver.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "esp32can/socket_address.hpp"

namespace esp32can {

namespace {

using boost::asio::ip::udp;

// The references point into the frame of receive_datagrams() and the caller's socket list. They
// hold because that coroutine waits for all loops to end; the list must not be resized or
// destroyed meanwhile.
boost::asio::awaitable<void> receive_loop(udp::socket& socket, std::size_t index,
                                          const std::function<void(const ReceivedDatagram&)>& on_datagram,
                                          std::optional<Esp32CanClientError>& failure) {
  // One buffer serves the whole loop. A datagram longer than it is cut to fit on POSIX systems.
  std::vector<std::uint8_t> buffer(kUdpReceiveBufferSize);
  udp::endpoint source;
  for (;;) {
    const auto [ec, length] = co_await socket.async_receive_from(boost::asio::buffer(buffer), source,
                                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) {
      // A cancelled receive is the end another socket's failure brought about.
      if (!failure && ec != boost::asio::error::operation_aborted) failure = Esp32CanClientError::io(ec);
      co_return;
    }
    // The bytes are a view of the buffer, which the next receive overwrites, so the handler must
    // copy what it wants to keep. A slow handler delays the loops of the other sockets too.
    on_datagram(ReceivedDatagram{index, source, Bytes(buffer.data(), length)});
  }
}

}  // namespace

boost::asio::awaitable<Esp32Result<std::vector<udp::socket>>> bind_udp_sockets(std::vector<std::string> addresses,
                                                                               boost::asio::any_io_executor blocking) {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::vector<udp::socket> sockets;
  for (const std::string& text : addresses) {
    auto resolved = co_await resolve_socket_address(text, blocking);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    std::optional<Esp32CanClientError> last_error;
    bool bound = false;
    // Addresses are tried in resolver order and the first that binds wins. One socket per text
    // keeps the index reported with a datagram equal to the position of its address in the input.
    for (const auto& address : resolved->addresses) {
      const udp::endpoint endpoint(address, resolved->port);
      udp::socket socket(executor);
      boost::system::error_code ec;
      socket.open(endpoint.protocol(), ec);
      // Binding is tried only if opening worked, so ec keeps the first error. A socket that fails
      // is closed when it goes out of scope.
      if (!ec) socket.bind(endpoint, ec);
      if (!ec) {
        sockets.push_back(std::move(socket));
        bound = true;
        break;
      }
      last_error = Esp32CanClientError::io(ec);
    }
    if (!bound) {
      // last_error is empty only if the lookup gave no addresses. Returning here also closes the
      // sockets bound for earlier texts.
      co_return std::unexpected(last_error.value_or(Esp32CanClientError::io("could not resolve to any addresses")));
    }
  }
  co_return sockets;
}

// Has no successful result: it returns the reason why receiving stopped, or throws what the
// handler threw.
boost::asio::awaitable<Esp32CanClientError> receive_datagrams(std::vector<udp::socket>& sockets,
                                                               std::function<void(const ReceivedDatagram&)> on_datagram) {
  if (sockets.empty()) co_return Esp32CanClientError::io("no socket to receive on");
  // One strand for every receive: the handler sees one datagram at a time.
  const auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  std::optional<Esp32CanClientError> failure;
  using Loop = decltype(boost::asio::co_spawn(strand, receive_loop(sockets[0], 0, on_datagram, failure),
                                              boost::asio::deferred));
  std::vector<Loop> loops;
  loops.reserve(sockets.size());
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    // Deferred, so no loop runs until the group is launched below. The group needs a vector of one
    // element type, which is why Loop is derived from the same call.
    loops.push_back(boost::asio::co_spawn(strand, receive_loop(sockets[i], i, on_datagram, failure), boost::asio::deferred));
  }
  // The first loop to end (a failed receive) cancels the others.
  auto [order, exceptions] = co_await boost::asio::experimental::make_parallel_group(std::move(loops))
                                 .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  // An exception from the handler ends its loop and arrives here as a pointer, to be rethrown once
  // the other loops have stopped.
  for (const auto& exception : exceptions) {
    if (exception) std::rethrow_exception(exception);
  }
  // No failure is recorded when the loops were merely cancelled, for instance from outside, and
  // that is reported as operation_aborted.
  co_return failure.value_or(Esp32CanClientError::io(make_error_code(boost::asio::error::operation_aborted)));
}

}  // namespace esp32can
