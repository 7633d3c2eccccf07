/*
 * Sends one-byte commands, with optional payloads, to the bridge over TCP and interprets the
 * replies. A public command goes through exchange(), which writes and then collects the reply; the
 * result is then checked as a one-byte acknowledgement or decoded as a record. Replies are read
 * without a length or a command number, so their end is found by silence, by the peer closing or
 * by an overall deadline. Commands on one client must therefore run one after another, also
 * because they share the current read time-out.
 */
#include "esp32can/tcp.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "esp32can/socket_address.hpp"

namespace esp32can {

namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kFullState = 0x03;
constexpr std::uint8_t kGetEnergy = 0x05;
constexpr std::uint8_t kResetTrip = 0x06;
constexpr std::uint8_t kSetTimeMs = 0x0A;
constexpr std::uint8_t kResetPowerPeaks = 0x0B;
constexpr std::uint8_t kStartHttpsOta = 0x0C;
constexpr std::uint8_t kPreflightHttpsOta = 0x0D;

// The first byte of a reply to a command that is acknowledged. Replies to the two record commands
// go straight to the decoder and are not compared with these.
constexpr std::uint8_t kAck = 0xAA;
constexpr std::uint8_t kNak = 0xFF;

constexpr std::size_t kReplyReserve = 256;
constexpr std::size_t kReadChunk = 1024;
constexpr std::string_view kOtaScheme = "https://";

std::unexpected<Esp32CanClientError> protocol_error(ProtocolFault fault) {
  return std::unexpected(Esp32CanClientError::protocol(fault));
}

// Outcome of one timed operation. When timed_out is set, error is clear and bytes is 0, so callers
// test timed_out first.
struct TimedIo {
  boost::system::error_code error;
  std::size_t bytes = 0;
  bool timed_out = false;
};

// Runs one socket operation against a timer; the loser is cancelled. Bytes the
// operation moved count even when the timer fired in the same instant.
template <class Operation>
awaitable<TimedIo> within(Operation operation, Clock::duration limit) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  // Both members are deferred and start only when the group is launched. The group completes after
  // the cancelled loser has finished too, so the operation no longer uses the caller's buffer when
  // this function returns.
  const auto [order, error, bytes, timer_error] =
      co_await boost::asio::experimental::make_parallel_group(std::move(operation), timer.async_wait(boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), use_awaitable);
  // order[0] is the index of the member that finished first, and 0 is the operation.
  if (order[0] == 0 || bytes > 0) co_return TimedIo{error, bytes, false};
  co_return TimedIo{{}, 0, true};
}

// The URL length (u16, little-endian) followed by the URL, or the fault that keeps
// it from being sent.
std::expected<std::vector<std::uint8_t>, ProtocolFault> ota_url_payload(std::string_view url) {
  if (url.size() < kOtaScheme.size() || !url.starts_with(kOtaScheme)) return std::unexpected(ProtocolFault::OtaUrlScheme);
  // This limit also protects the length field: kMaxOtaUrlBytes must not exceed 65535, the largest
  // value two bytes can hold.
  if (url.size() > kMaxOtaUrlBytes) return std::unexpected(ProtocolFault::OtaUrlTooLong);
  std::vector<std::uint8_t> payload;
  payload.reserve(2 + url.size());
  // Low byte first: a URL of 40 bytes is preceded by 0x28 0x00.
  payload.push_back(static_cast<std::uint8_t>(url.size() & 0xFF));
  payload.push_back(static_cast<std::uint8_t>(url.size() >> 8));
  payload.insert(payload.end(), url.begin(), url.end());
  return payload;
}

}  // namespace

// read_timeout_ is the time-out in force and changes for single exchanges, while timeouts_ keeps
// the configured values.
Esp32CanTcpClient::Esp32CanTcpClient(boost::asio::ip::tcp::socket socket, Esp32CanTcpTimeouts timeouts)
    : socket_(std::move(socket)), timeouts_(timeouts), read_timeout_(timeouts.read) {}

awaitable<Esp32Result<Esp32CanTcpClient>> Esp32CanTcpClient::connect(std::string target,
                                                                     boost::asio::any_io_executor blocking,
                                                                     Esp32CanTcpTimeouts timeouts) {
  auto resolved = co_await resolve_socket_address(std::move(target), std::move(blocking));
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  // A lookup can succeed with no usable address, and front() below needs at least one.
  if (resolved->addresses.empty()) co_return protocol_error(ProtocolFault::InvalidTarget);
  // The first address only: the bridge has one, and a fallback would only add delay.
  boost::asio::ip::tcp::socket socket(co_await boost::asio::this_coro::executor);
  const boost::asio::ip::tcp::endpoint endpoint(resolved->addresses.front(), resolved->port);
  const auto [error] = co_await socket.async_connect(endpoint, boost::asio::as_tuple(use_awaitable));
  if (error) co_return std::unexpected(Esp32CanClientError::io(error));
  co_return Esp32CanTcpClient(std::move(socket), timeouts);
}

// Closing is best effort and its error is dropped. An operation still pending on the socket
// completes with operation_aborted.
void Esp32CanTcpClient::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

awaitable<Esp32Result<void>> Esp32CanTcpClient::write_all(Bytes bytes) {
  const TimedIo written =
      co_await within(boost::asio::async_write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), boost::asio::deferred),
                      timeouts_.write);
  // The timer leaves no error code behind, so one is made here to give a write time-out the same
  // form as other I/O errors.
  if (written.timed_out) co_return std::unexpected(Esp32CanClientError::io(std::make_error_code(std::errc::timed_out)));
  if (written.error) co_return std::unexpected(Esp32CanClientError::io(written.error));
  co_return Esp32Result<void>{};
}

// The command byte and the payload go out as two writes, as the bridge reads them.
awaitable<Esp32Result<void>> Esp32CanTcpClient::send(std::uint8_t command, Bytes payload) {
  // command is a parameter held in this coroutine's frame, so the one-byte view of it stays valid
  // until the write ends. If this write fails, the payload is not sent.
  auto sent = co_await write_all(Bytes(&command, 1));
  if (sent && !payload.empty()) sent = co_await write_all(payload);
  co_return sent;
}

// Collects chunks until the line has been quiet for read_timeout_ or the peer closes. A one-byte
// acknowledgement on an open connection thus returns only after a full quiet interval, which makes
// the read time-out part of the cost of each command.
awaitable<Esp32Result<std::vector<std::uint8_t>>> Esp32CanTcpClient::read_response_blob() {
  std::vector<std::uint8_t> reply;
  reply.reserve(kReplyReserve);
  std::array<std::uint8_t, kReadChunk> chunk;
  std::optional<Clock::time_point> deadline;  // set by the first byte
  for (;;) {
    Clock::duration wait = read_timeout_;
    bool deadline_ends_wait = false;
    if (deadline) {
      // Clamped at zero because the deadline may have passed while the last chunk was being
      // handled.
      const Clock::duration left = std::max(*deadline - Clock::now(), Clock::duration::zero());
      // The wait is the shorter of the quiet interval and the time left. With a 200 ms read
      // time-out and a 1 s allowance, the deadline is 1.2 s after the first chunk. A chunk at 0.9
      // s leaves 300 ms, so 200 ms of silence ends the reply normally; one at 1.1 s leaves 100 ms,
      // and if that runs out the reply counts as too large.
      if (left <= wait) {
        wait = left;
        deadline_ends_wait = true;
      }
    }
    const TimedIo read = co_await within(socket_.async_read_some(boost::asio::buffer(chunk), boost::asio::deferred), wait);
    if (read.timed_out) {
      if (deadline_ends_wait) co_return protocol_error(ProtocolFault::ResponseTooLarge);
      // Silence means completion only once something has arrived; before that it is a real
      // time-out.
      if (reply.empty()) co_return std::unexpected(Esp32CanClientError::timeout());
      co_return reply;
    }
    if (read.error == boost::asio::error::eof) {
      if (reply.empty()) co_return protocol_error(ProtocolFault::EmptyResponse);
      co_return reply;
    }
    if (read.error) co_return std::unexpected(Esp32CanClientError::io(read.error));
    // Tested before the chunk is appended, so the buffer never grows past the limit; a reply of
    // exactly kMaxReplyBytes is accepted.
    if (reply.size() + read.bytes > kMaxReplyBytes) co_return protocol_error(ProtocolFault::ResponseTooLarge);
    reply.insert(reply.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(read.bytes));
    // Set once and not moved by later chunks, so a peer that keeps trickling bytes cannot prolong
    // the reply for ever.
    if (!deadline) deadline = Clock::now() + timeouts_.reply_allowance + read_timeout_;
  }
}

awaitable<Esp32Result<std::vector<std::uint8_t>>> Esp32CanTcpClient::exchange(std::uint8_t command, Bytes payload) {
  if (auto sent = co_await send(command, payload); !sent) co_return std::unexpected(std::move(sent.error()));
  co_return co_await read_response_blob();
}

// The read time-out is restored whatever the outcome, so the connection can go on
// with its usual time-out.
awaitable<Esp32Result<std::vector<std::uint8_t>>> Esp32CanTcpClient::exchange_waiting(std::uint8_t command, Bytes payload,
                                                                                      std::chrono::milliseconds read_timeout) {
  const auto previous = read_timeout_;
  // The longer time-out also moves the overall deadline in read_response_blob, which adds
  // read_timeout_ to the allowance.
  read_timeout_ = read_timeout;
  auto reply = co_await exchange(command, payload);
  read_timeout_ = previous;
  co_return reply;
}

// For commands whose whole reply is one status byte. The size is checked before the value, so a
// longer reply is a fault even if it begins with kAck.
awaitable<Esp32Result<void>> Esp32CanTcpClient::acknowledged(std::uint8_t command, Bytes payload) {
  const auto reply = co_await exchange(command, payload);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->size() != 1) co_return protocol_error(ProtocolFault::ExpectedOneByteAck);
  if (reply->front() == kAck) co_return Esp32Result<void>{};
  if (reply->front() == kNak) co_return std::unexpected(Esp32CanClientError::nak());
  co_return protocol_error(ProtocolFault::UnexpectedAck);
}

template <class Record>
awaitable<Esp32Result<Record>> Esp32CanTcpClient::record_command(std::uint8_t command) {
  // Records get their own read time-out in place of the usual one.
  const auto reply = co_await exchange_waiting(command, {}, timeouts_.record_read);
  if (!reply) co_return std::unexpected(reply.error());
  auto decoded = decode<Record>(*reply);
  if (!decoded) co_return std::unexpected(Esp32CanClientError::decode(decoded.error()));
  // The record is a member of a local, which a plain co_return would copy, so the move is spelled
  // out.
  co_return std::move(decoded->record);
}

awaitable<Esp32Result<VehicleState>> Esp32CanTcpClient::full_state() {
  return record_command<VehicleState>(kFullState);
}

awaitable<Esp32Result<EnergyState>> Esp32CanTcpClient::get_energy() { return record_command<EnergyState>(kGetEnergy); }

awaitable<Esp32Result<void>> Esp32CanTcpClient::reset_trip(std::uint8_t slot) {
  const std::uint8_t payload[] = {slot};
  // Awaited here rather than returned, because the payload is a view of a local array that has to
  // outlive the exchange.
  co_return co_await acknowledged(kResetTrip, payload);
}

awaitable<Esp32Result<void>> Esp32CanTcpClient::set_time_ms(std::uint64_t unix_ms) {
  std::array<std::uint8_t, 8> payload;
  // Least significant byte first: 0x0102 goes out as 02 01 followed by six zero bytes.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(unix_ms >> (8 * i));
  co_return co_await acknowledged(kSetTimeMs, payload);
}

// With no payload there is no local to keep alive, so the awaitable can be returned directly.
awaitable<Esp32Result<void>> Esp32CanTcpClient::reset_power_peaks() { return acknowledged(kResetPowerPeaks, {}); }

awaitable<Esp32Result<void>> Esp32CanTcpClient::start_https_ota(std::string url) {
  const auto payload = ota_url_payload(url);
  // A refused URL ends the call before anything is written, so the connection stays usable.
  if (!payload) co_return protocol_error(payload.error());
  co_return co_await acknowledged(kStartHttpsOta, *payload);
}

awaitable<Esp32Result<OtaUrlPreflightResult>> Esp32CanTcpClient::preflight_https_ota_url(std::string url) {
  const auto payload = ota_url_payload(url);
  if (!payload) co_return protocol_error(payload.error());
  const auto reply = co_await exchange_waiting(kPreflightHttpsOta, *payload, timeouts_.preflight_read);
  if (!reply) co_return std::unexpected(reply.error());
  // Has to come before the front() calls below, which are undefined on an empty vector.
  if (reply->empty()) co_return protocol_error(ProtocolFault::EmptyResponse);
  if (reply->front() == kNak) co_return std::unexpected(Esp32CanClientError::nak());
  if (reply->front() != kAck) co_return protocol_error(ProtocolFault::UnexpectedPreflightPrefix);
  // The record starts after the status byte. Unlike acknowledged(), this reply is expected to be
  // longer than one byte.
  const auto decoded = decode<OtaUrlPreflightResult>(Bytes(*reply).subspan(1));
  if (!decoded) co_return std::unexpected(Esp32CanClientError::decode(decoded.error()));
  co_return decoded->record;
}

}  // namespace esp32can
