#pragma once
// Socket addresses written as text, "host:port": the host is the text before the
// last ':' (an IPv6 address in brackets, an IPv4 address or a host name), the port
// a decimal number after it.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "esp32can/error.hpp"

namespace esp32can {

struct ResolvedAddress {
  std::vector<boost::asio::ip::address> addresses;  // in the resolver's order
  std::uint16_t port = 0;
};

// Resolves `target`. An address literal resolves at once; a host name is looked up
// by the operating system on `blocking` (the lookup blocks), and the result is
// delivered on the caller's executor. Errors are of the I/O kind: text without a
// port, a port that is not a number up to 65535, an empty host, a failed lookup.
boost::asio::awaitable<Esp32Result<ResolvedAddress>> resolve_socket_address(std::string target,
                                                                            boost::asio::any_io_executor blocking);

}  // namespace esp32can
