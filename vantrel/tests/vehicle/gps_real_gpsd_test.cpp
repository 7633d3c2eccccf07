// The gpsd reader against Debian's gpsd: gpsd reads NMEA sentences that the test
// sends to its UDP source and reports them over its JSON watch protocol. Skipped
// when gpsd is not installed.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "background_task_support.hpp"
#include "fixtures/scratch_dir.hpp"
#include "runtime/runtime.hpp"
#include "free_port.hpp"
#include "test_files.hpp"
#include "vantrel/common/time.hpp"
#include "vehicle/gpsd_reader.hpp"

namespace vantrel::vehicle {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using namespace std::chrono_literals;

// Starts an installed gpsd as a child process, feeds it sentences from a background thread and
// checks the fixes that the listener puts into the store. The daemon is then killed and started
// again on the same ports, and a moved position proves that the listener reconnected by itself.
// The search covers four fixed directories in order and not PATH, and its empty result makes the
// test skip. Daemon output goes to a log in the scratch directory, which is printed when a wait
// fails.
std::optional<fs::path> gpsd_binary() {
  for (const char* dir : {"/usr/sbin", "/usr/local/sbin", "/sbin", "/usr/bin"}) {
    const fs::path candidate = fs::path(dir) / "gpsd";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// gpsd in the foreground on 127.0.0.1:`port`, polling its UDP source without
// waiting for clients; killed at the end of the scope.
class GpsdProcess {
public:
  GpsdProcess(const fs::path& binary, std::uint16_t port, std::uint16_t udp_port, const fs::path& log) {
    // With -N the daemon stays in the foreground, so pid_ remains the process that the destructor
    // has to kill.
    std::vector<std::string> args{"gpsd", "-N", "-n", "-b", "-S", std::to_string(port),
                                  "udp://127.0.0.1:" + std::to_string(udp_port)};
    // The pointers refer to the buffers of args, so args must stay unchanged and alive until the
    // spawn call returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Appending keeps the first daemon's output when the restarted one opens the same log.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Standard error is copied from descriptor 1, so this action must follow the one that opens
    // the log there.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself. Throwing here means the destructor does not
    // run, so no signal is sent with a pid that was never filled in.
    if (rc != 0) throw std::runtime_error("cannot start gpsd");
  }
  // Waiting after the kill reaps the child and returns once it has ended, so its listening port is
  // closed before a successor needs it.
  ~GpsdProcess() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // A copy would kill and reap the same process a second time.
  GpsdProcess(const GpsdProcess&) = delete;
  GpsdProcess& operator=(const GpsdProcess&) = delete;

private:
  pid_t pid_ = -1;
};

// The checksum is the XOR of the bytes between the dollar sign and the asterisk, in two hex
// digits. For the body AB, 0x41 XOR 0x42 is 0x03, which gives $AB*03 and the line end.
std::string nmea(const std::string& body) {
  unsigned checksum = 0;
  for (const char c : body) checksum ^= static_cast<unsigned char>(c);
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X\r\n", checksum);
  return "$" + body + tail;
}

// A receiver at 47°00.0000'+`lat_minutes` N, 8° E, 500 m, 10 knots due east,
// with six of eight satellites used, sending every 200 ms.
class NmeaFeeder {
public:
  explicit NmeaFeeder(std::uint16_t udp_port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(udp_port);
    // Started last, once the socket and the address are ready, because the thread uses both at
    // once.
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        send_epoch();
        std::this_thread::sleep_for(200ms);
      }
    });
  }
  // Assigning an empty jthread requests a stop and joins, which can take one 200 ms pause. It must
  // come before the close, or the thread could send on a closed descriptor.
  ~NmeaFeeder() {
    thread_ = {};
    ::close(fd_);
  }

  // Atomic because the test thread changes it while the feeder thread reads it.
  std::atomic<double> lat_minutes{0.0};

private:
  void send_epoch() {
    // Time and date come from one clock reading, so they cannot disagree around midnight.
    const std::int64_t now = common::unix_time_s();
    const std::string time = common::format_utc(now, "%H%M%S") + ".00";
    const std::string date = common::format_utc(now, "%d%m%y");
    char lat[16];
    // Degrees and minutes are written together, with the minutes padded to seven characters: 0.6
    // becomes 4700.6000. The value must stay below 60.
    std::snprintf(lat, sizeof lat, "47%07.4f", lat_minutes.load());
    // The six satellites in use are those named in GPGSA, while the two GPGSV sentences list all
    // eight in view.
    const std::string sentences[] = {
        nmea("GPRMC," + time + ",A," + lat + ",N,00800.0000,E,10.0,90.0," + date + ",,,A"),
        nmea("GPGGA," + time + "," + lat + ",N,00800.0000,E,1,06,0.9,500.0,M,47.0,M,,"),
        nmea("GPGSA,A,3,01,02,03,04,05,06,,,,,,,1.5,0.9,1.2"),
        nmea("GPGSV,2,1,08,01,40,083,46,02,17,308,41,03,07,344,39,04,22,228,45"),
        nmea("GPGSV,2,2,08,05,40,083,46,06,17,308,41,07,07,344,39,08,22,228,45"),
    };
    // A datagram sent while no gpsd is listening is lost, and the next round brings a new one.
    for (const auto& s : sentences) {
      ::sendto(fd_, s.data(), s.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    }
  }

  int fd_;
  sockaddr_in to_{};
  std::jthread thread_;
};

TEST(RealGpsd, ReportsReachTheStoreAcrossAGpsdRestart) {
  const auto binary = gpsd_binary();
  if (!binary) GTEST_SKIP() << "gpsd is not installed";
  fixtures::ScratchDir scratch;
  const fs::path log = scratch.path() / "gpsd.log";
  const std::uint16_t port = test::free_port();
  // Asks for a free UDP port, as the TCP port above says nothing about UDP.
  const std::uint16_t udp_port = test::free_port(SOCK_DGRAM);

  auto gpsd = std::make_unique<GpsdProcess>(*binary, port, udp_port, log);
  NmeaFeeder feeder(udp_port);
  runtime::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  auto store = std::make_shared<GpsStore>();
  boost::asio::co_spawn(runtime.executor(),
                        run_gps_store_listener(store, runtime.blocking_pool(),
                                               {.host = "127.0.0.1:" + std::to_string(port),
                                                .first_retry_delay = 100ms,
                                                .max_retry_delay = 400ms}),
                        boost::asio::detached);

  // A position report after a sky report: the satellite count comes from the sky report.
  const bool reported = eventually([&] { return store->latest() && store->latest()->satellites_used == 6; }, 8s);
  ASSERT_TRUE(reported) << test::read_text(log);
  // Works on a copy, because the feeder keeps running and newer reports replace the stored fix.
  const GpsFix fix = *store->latest();
  EXPECT_TRUE(fix.valid);
  EXPECT_NEAR(fix.lat, 47.0, 1e-4);
  EXPECT_NEAR(fix.lon, 8.0, 1e-4);
  EXPECT_NEAR(fix.alt_m, 500.0, 0.01);
  // One knot is 1.852 km/h, so 18.52 km/h is expected. The tolerance leaves room for rounding in
  // the reported speed.
  EXPECT_NEAR(fix.speed_kmh, 10 * 1.852, 0.01);
  EXPECT_NEAR(fix.track_deg, 90.0, 0.01);
  // The size of the error estimate is gpsd's own affair, so the test asks only for a positive one.
  EXPECT_GT(fix.accuracy_m, 0.0f);
  EXPECT_NEAR(fix.timestamp_ms, common::unix_time_ms(), 10'000);

  // gpsd goes away and comes back; the receiver has moved on 0.01° meanwhile.
  gpsd.reset();
  // Changed while no gpsd runs, so the new latitude can only arrive through the second process.
  // 0.6 minutes are 0.01 degrees.
  feeder.lat_minutes = 0.6;
  gpsd = std::make_unique<GpsdProcess>(*binary, port, udp_port, log);
  // The old fix is still in the store but lies 0.01 degrees away, a hundred times the tolerance,
  // so it cannot end the wait.
  ASSERT_TRUE(eventually([&] { return std::abs(store->latest()->lat - 47.01) < 1e-4; }, 8s)) << test::read_text(log);
  EXPECT_TRUE(store->latest()->valid);
}

}  // namespace
}  // namespace vantrel::vehicle
