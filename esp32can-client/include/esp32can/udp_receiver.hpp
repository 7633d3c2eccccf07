#pragma once
// Receiving the bridge's telemetry datagrams on several UDP sockets at once.
// Datagrams are handed over one at a time, whichever socket they arrive on, so
// the handler may own the merge state without a lock.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "esp32can/decode.hpp"
#include "esp32can/error.hpp"

namespace esp32can {

// Each socket's one receive buffer; a longer datagram arrives cut to this length.
inline constexpr std::size_t kUdpReceiveBufferSize = 16384;

// Binds one socket per address ("host:port"), in the given order, on the caller's
// executor. Each address's resolutions are tried in turn; the first address that
// binds nowhere ends the call with its error (the I/O kind). Host names are looked
// up on `blocking`.
boost::asio::awaitable<Esp32Result<std::vector<boost::asio::ip::udp::socket>>> bind_udp_sockets(
    std::vector<std::string> addresses, boost::asio::any_io_executor blocking);

struct ReceivedDatagram {
  std::size_t socket_index;  // into the sockets given to receive_datagrams
  const boost::asio::ip::udp::endpoint& source;
  Bytes bytes;  // valid during the call only
};

// Receives on every socket until one receive fails, calling `on_datagram` for each
// datagram (never two calls at once), and returns that failure; the receives on the
// other sockets are then cancelled. Busy sockets cannot starve the others: each
// socket gets its turn in the order its datagrams arrived.
boost::asio::awaitable<Esp32CanClientError> receive_datagrams(std::vector<boost::asio::ip::udp::socket>& sockets,
                                                               std::function<void(const ReceivedDatagram&)> on_datagram);

}  // namespace esp32can
