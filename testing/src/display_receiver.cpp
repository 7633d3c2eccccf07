/*
 * Receives UDP datagrams on a loopback port picked by the system and decodes them into display
 * packets for tests to inspect. A background thread waits for a datagram, stamps its arrival,
 * decodes it and appends it to a list, then wakes whoever is waiting. Callers see that list as a
 * copy or through a predicate, and one mutex guards it on both sides. A datagram that does not
 * decode is still listed, with its raw bytes and no packet.
 */
#include "fixtures/display_receiver.hpp"

#include <poll.h>

#include <cstring>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>

namespace vantrel::fixtures {
namespace {

// Reads little-endian fields front to back; any read past the end spoils it.
class Reader {
public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  template <class T>
  T get() {
    T value{};
    // A failed read returns zero and leaves pos_ where it was, but ok_ stays false from then on,
    // so a caller can read all its fields and test once with complete().
    if (pos_ + sizeof(T) > bytes_.size()) {
      ok_ = false;
      return value;
    }
    std::memcpy(&value, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return value;
  }
  std::string text() {
    const auto length = get<std::uint16_t>();
    if (!ok_ || pos_ + length > bytes_.size()) {
      ok_ = false;
      return {};
    }
    std::string out(reinterpret_cast<const char*>(bytes_.data() + pos_), length);
    pos_ += length;
    return out;
  }
  // Everything read, nothing left over.
  bool complete() const { return ok_ && pos_ == bytes_.size(); }

private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 5;  // after the magic and the version
  bool ok_ = true;
};

}  // namespace

std::optional<DisplayPacket> decode_display_packet(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 5 || datagram[4] != 1) return std::nullopt;
  const std::string_view magic(reinterpret_cast<const char*>(datagram.data()), 4);
  Reader r(datagram);
  DisplayPacket out;
  if (magic == "NVF1") {
    DisplayFast p;
    // The fields take 52 bytes, so with the 5-byte prefix a packet of this kind is exactly 57
    // bytes long.
    p.seq = r.get<std::uint32_t>();
    p.unix_ms = r.get<std::int64_t>();
    p.lat = r.get<double>();
    p.lon = r.get<double>();
    p.speed_kmh = r.get<float>();
    p.course_deg = r.get<float>();
    p.power_kw = r.get<float>();
    p.soc_percent = r.get<float>();
    p.value_3 = r.get<float>();
    p.reserved = r.get<std::uint32_t>();
    out = p;
  } else if (magic == "NVR1") {
    DisplayRoute p;
    p.route_revision = r.get<std::uint32_t>();
    p.nav_seq = r.get<std::uint64_t>();
    p.state = r.get<std::uint32_t>();
    p.failed = r.get<std::uint32_t>();
    p.distance_m = r.get<double>();
    p.duration_s = r.get<double>();
    p.charge_minutes = r.get<double>();
    p.eta_unix_ms = r.get<std::int64_t>();
    p.progress_index = r.get<std::uint32_t>();
    const auto n = r.get<std::uint32_t>();
    // Bounds the loop before it starts. Each point adds 16 bytes to a 65-byte head, so 128 points
    // make 2113 bytes.
    if (n > 128) return std::nullopt;
    for (std::uint32_t i = 0; i < n; ++i) {
      const double lat = r.get<double>();
      const double lon = r.get<double>();
      p.points.emplace_back(lat, lon);
    }
    out = p;
  } else if (magic == "NVP1") {
    DisplayProgress p;
    p.nav_seq = r.get<std::uint64_t>();
    p.permille = r.get<std::uint16_t>();
    p.phase = r.get<std::uint32_t>();
    p.text = r.text();
    if (p.text.size() > 220) return std::nullopt;
    out = p;
  } else if (magic == "NVL1") {
    DisplayDiag p;
    p.nav_seq = r.get<std::uint64_t>();
    p.unix_ms = r.get<std::int64_t>();
    p.level = r.get<std::uint8_t>();
    p.text = r.text();
    if (p.text.size() > 400) return std::nullopt;
    out = p;
  } else {
    return std::nullopt;
  }
  if (!r.complete()) return std::nullopt;
  return out;
}

DisplayReceiver::DisplayReceiver() : socket_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
  port_ = socket_.local_endpoint().port();
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

DisplayReceiver::~DisplayReceiver() {
  thread_.request_stop();
  thread_ = {};  // joins; the socket closes after
}

std::string DisplayReceiver::address() const { return "127.0.0.1:" + std::to_string(port_); }

void DisplayReceiver::run(std::stop_token stop) {
  // Larger than any UDP payload, so no datagram is cut short.
  std::vector<std::uint8_t> buffer(65536);
  while (!stop.stop_requested()) {
    // A short wait, so that the thread notices the stop request.
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    // Zero is a timeout and a negative result an error; both lead back to the stop test, so an
    // idle thread ends within about 20 ms of the request.
    if (::poll(&ready, 1, 20) <= 0) continue;
    boost::asio::ip::udp::endpoint from;
    boost::system::error_code error;
    const std::size_t n = socket_.receive_from(boost::asio::buffer(buffer), from, 0, error);
    if (error) continue;
    ReceivedPacket packet{std::chrono::steady_clock::now(), {buffer.begin(), buffer.begin() + n}, {}};
    packet.packet = decode_display_packet(packet.bytes);
    {
      // Decoding is finished before the lock is taken, so readers wait only for the append.
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(packet));
    }
    arrived_.notify_all();
  }
}

std::vector<ReceivedPacket> DisplayReceiver::received() const {
  std::lock_guard lock(mutex_);
  // Copied under the lock, so the caller's list does not change as more packets arrive.
  return received_;
}

bool DisplayReceiver::wait_for(const std::function<bool(const std::vector<ReceivedPacket>&)>& done,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // done runs with mutex_ held, first on the packets already there, so it must not call received()
  // or clear().
  return arrived_.wait_for(lock, timeout, [&] { return done(received_); });
}

void DisplayReceiver::clear() {
  std::lock_guard lock(mutex_);
  received_.clear();
}

}  // namespace vantrel::fixtures
