#pragma once
// Commands to the CAN bridge over TCP: one command byte and its payload, answered
// by one acknowledgement byte (0xAA accepted, 0xFF refused) or by a record. A
// reply ends when the bridge closes the connection or stays silent for the read
// time-out, so a bridge that keeps the connection open adds one time-out to every
// command. Everything runs on the caller's executor; nothing blocks a thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "esp32can/decode.hpp"
#include "esp32can/error.hpp"
#include "esp32can/protocol.hpp"

namespace esp32can {

// A reply longer than this is refused ("response too large").
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024;
// Firmware URLs: "https://" and at most this many bytes.
inline constexpr std::size_t kMaxOtaUrlBytes = 384;

struct Esp32CanTcpTimeouts {
  // The connection's read time-out, which acknowledged commands wait with.
  std::chrono::milliseconds read{250};
  // Each write (the command byte, then the payload) must complete within this.
  std::chrono::milliseconds write{1000};
  // The read time-out while `full_state` and `get_energy` wait for their record.
  std::chrono::milliseconds record_read{5000};
  // The read time-out while the bridge checks a firmware URL.
  std::chrono::milliseconds preflight_read{135000};
  // Once a reply has begun, it must end within this plus one read time-out, so
  // that a peer that never pauses cannot hold a call for ever.
  std::chrono::milliseconds reply_allowance{10000};
};

class Esp32CanTcpClient {
public:
  // Resolves `target` ("host:port"; host names on `blocking`) and connects to the
  // first address it resolves to; the connect itself has no time-out but the
  // operating system's. Errors: I/O (resolution, connect), protocol "invalid TCP
  // target address" (no address).
  static boost::asio::awaitable<Esp32Result<Esp32CanTcpClient>> connect(std::string target,
                                                                        boost::asio::any_io_executor blocking,
                                                                        Esp32CanTcpTimeouts timeouts = {});

  // Command 0x03: the bridge's whole vehicle state.
  boost::asio::awaitable<Esp32Result<VehicleState>> full_state();
  // Command 0x05: the energy counters, trip starts and logs.
  boost::asio::awaitable<Esp32Result<EnergyState>> get_energy();
  // Command 0x06: resets one trip meter.
  boost::asio::awaitable<Esp32Result<void>> reset_trip(std::uint8_t slot);
  // Command 0x0A: sets the bridge's clock (Unix time in ms).
  boost::asio::awaitable<Esp32Result<void>> set_time_ms(std::uint64_t unix_ms);
  // Command 0x0B.
  boost::asio::awaitable<Esp32Result<void>> reset_power_peaks();
  // Command 0x0C: queues a firmware update from `url`.
  boost::asio::awaitable<Esp32Result<void>> start_https_ota(std::string url);
  // Command 0x0D: the bridge checks `url` and answers 0xAA and a result, or 0xFF.
  boost::asio::awaitable<Esp32Result<OtaUrlPreflightResult>> preflight_https_ota_url(std::string url);

  // Every byte of one reply, read with the current read time-out.
  boost::asio::awaitable<Esp32Result<std::vector<std::uint8_t>>> read_response_blob();

  // The read time-out in force between commands.
  std::chrono::milliseconds read_timeout() const { return read_timeout_; }
  // Later commands on this client fail with an I/O error.
  void close();

private:
  Esp32CanTcpClient(boost::asio::ip::tcp::socket socket, Esp32CanTcpTimeouts timeouts);

  boost::asio::awaitable<Esp32Result<void>> send(std::uint8_t command, Bytes payload);
  boost::asio::awaitable<Esp32Result<void>> write_all(Bytes bytes);
  boost::asio::awaitable<Esp32Result<std::vector<std::uint8_t>>> exchange(std::uint8_t command, Bytes payload);
  boost::asio::awaitable<Esp32Result<std::vector<std::uint8_t>>> exchange_waiting(std::uint8_t command, Bytes payload,
                                                                                  std::chrono::milliseconds read_timeout);
  boost::asio::awaitable<Esp32Result<void>> acknowledged(std::uint8_t command, Bytes payload);
  template <class Record>
  boost::asio::awaitable<Esp32Result<Record>> record_command(std::uint8_t command);

  boost::asio::ip::tcp::socket socket_;
  Esp32CanTcpTimeouts timeouts_;
  std::chrono::milliseconds read_timeout_;
};

}  // namespace esp32can
