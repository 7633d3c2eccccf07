/*
 * Turns "host:port" text into a port and a list of IP addresses. The text is split and checked
 * first; a literal address is answered at once, and just a host name goes to getaddrinfo, which
 * blocks and so runs on the executor handed in for that purpose. Failures of either step come back
 * as I/O errors.
 */
#include "esp32can/socket_address.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vantrel/common/error.hpp"

namespace esp32can {

namespace {

using boost::asio::ip::address;

// getaddrinfo, run on the blocking executor.
boost::asio::awaitable<Esp32Result<std::vector<address>>> look_up(std::string host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // errno explains the failure only for EAI_SYSTEM, and is read before another call can change
    // it.
    const std::string why = rc == EAI_SYSTEM ? vantrel::common::Error::from_errno(errno).message() : gai_strerror(rc);
    co_return std::unexpected(Esp32CanClientError::io(fmt::format("failed to resolve {}: {}", host, why)));
  }
  std::vector<address> addresses;
  // The resolver's order is kept, because callers try or take addresses from the front. Entries of
  // other families are skipped, so the result can be empty even on success.
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      // s_addr is in network byte order, while address_v4 takes a host-order integer.
      addresses.emplace_back(boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
      // The scope id has to travel with the bytes: a link-local address does not say which
      // interface it belongs to.
      addresses.emplace_back(boost::asio::ip::address_v6(bytes, in6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(found);
  co_return addresses;
}

}  // namespace

boost::asio::awaitable<Esp32Result<ResolvedAddress>> resolve_socket_address(std::string target,
                                                                            boost::asio::any_io_executor blocking) {
  const auto invalid = [](std::string_view why) { return std::unexpected(Esp32CanClientError::io(std::string(why))); };
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:7000"
  // splits into "[::1]" and "7000".
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) co_return invalid("invalid socket address");
  std::string_view host(target.data(), colon);
  const std::string_view port_text = std::string_view(target).substr(colon + 1);

  ResolvedAddress resolved;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), resolved.port);
  // from_chars stops quietly at the first character that is no digit, so "80a" parses as 80;
  // comparing end with the end of the text is what rejects it.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
    co_return invalid("invalid port value");
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An empty host would make the resolver pick the wildcard address without a word.
  if (host.empty()) co_return invalid("empty host name");

  boost::system::error_code literal_error;
  const address literal = boost::asio::ip::make_address(host, literal_error);
  if (!literal_error) {
    resolved.addresses.push_back(literal);
    co_return resolved;
  }
  // The name is copied into the lookup's own string, and this coroutine resumes on its own
  // executor once the lookup is done.
  auto found = co_await boost::asio::co_spawn(blocking, look_up(std::string(host)), boost::asio::use_awaitable);
  if (!found) co_return std::unexpected(std::move(found.error()));
  resolved.addresses = std::move(*found);
  co_return resolved;
}

}  // namespace esp32can
