/*
 * Sends test datagrams from one loopback UDP socket, bound to a port the system picks, with a
 * blocking call for each.
 */
#include "fixtures/bridge_udp_sender.hpp"

#include <boost/asio/ip/address_v4.hpp>

namespace vantrel::fixtures {

BridgeUdpSender::BridgeUdpSender() : socket_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {}

void BridgeUdpSender::send(const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> datagram) {
  socket_.send_to(boost::asio::buffer(datagram.data(), datagram.size()), to);
}

}  // namespace vantrel::fixtures
