// The gpsd reader against a gpsd stand-in: the watch command, reports reaching
// the store, the waits between sessions, the idle time-out and broken lines.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "background_task_support.hpp"
#include "fake_gpsd.hpp"
#include "runtime/runtime.hpp"
#include "free_port.hpp"
#include "vantrel/common/log.hpp"
#include "vehicle/gpsd_reader.hpp"

namespace vantrel::vehicle {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::eventually;
using test::FakeGpsd;
using test::field_of;
namespace lg = common::log;

// Runs the listener coroutine on a real two-worker runtime and judges it from outside, by the
// fixes in the shared store, the scripted server's record of connections and the captured log
// events. A test scripts its server sessions first and then calls start(), since the server's
// address goes into the options. Reconnect waits are measured as the gap between two accept times
// or two log events, so a measured gap also holds the session in between. The last test skips the
// reconnect loop and runs single sessions to read their results directly.
constexpr std::int64_t kNow = 1'700'000'000'123;

// Matches by prefix because the retry message ends with the wait in seconds, which differs from
// one retry to the next.
std::vector<lg::Event> events_starting(const lg::ScopedCapture& capture, const std::string& prefix) {
  std::vector<lg::Event> found;
  for (auto& e : capture.events()) {
    if (e.message.starts_with(prefix)) found.push_back(std::move(e));
  }
  return found;
}

// The cast drops fractions of a millisecond, so a wait of 299.9 ms is reported as 299 ms. Both
// time points must come from the same clock.
milliseconds between(auto earlier, auto later) { return std::chrono::duration_cast<milliseconds>(later - earlier); }

// A wait as long as `expected`: timers never fire early, and the sessions in
// between take a few milliseconds (more on a loaded machine: `slack`).
void expect_wait(milliseconds actual, milliseconds expected, const char* what, milliseconds slack = 120ms) {
  // The 2 ms below the expected wait absorb the truncation in between() and the small delay before
  // an event gets its time stamp. With the default slack, a 300 ms wait passes from 298 ms up to,
  // but not including, 420 ms.
  EXPECT_GE(actual, expected - 2ms) << what;
  EXPECT_LT(actual, expected + slack) << what;
}

// Member order matters here. The log capture is declared before the runtime, so it is in place
// before the worker threads start and is destroyed after they have gone.
class GpsdReaderTest : public ::testing::Test {
protected:
  // The clock is fixed at kNow so that whole fixes can be compared for equality. The idle time-out
  // of 5 s is far above the waits used here, so a silent session stays open unless a test shortens
  // the time-out.
  GpsdReaderOptions options(std::string host, milliseconds first = 100ms, milliseconds max = 400ms) {
    return {.host = std::move(host),
            .first_retry_delay = first,
            .max_retry_delay = max,
            .idle_timeout = [] { return milliseconds(5s); },
            .now_ms = [] { return kNow; }};
  }

  // Nothing waits for the detached listener or collects a result from it, so a test sees its
  // progress through the store, the log and the server.
  void start(GpsdReaderOptions o) {
    boost::asio::co_spawn(runtime_.executor(), run_gps_store_listener(store_, runtime_.blocking_pool(), std::move(o)),
                          boost::asio::detached);
  }

  // The level must let info events through, because a clean end of a connection is logged at that
  // level and not as a warning.
  lg::ScopedCapture capture_{"vantrel::gps_store=info"};
  runtime::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<GpsStore> store_ = std::make_shared<GpsStore>();
};

TEST_F(GpsdReaderTest, WatchesThenEveryPositionReportReplacesTheFix) {
  FakeGpsd gpsd(runtime_.executor(),
                {{.lines = {"{\"class\":\"VERSION\",\"release\":\"3.22\"}\r\n", "not json\n",
                            "{\"class\":\"SKY\",\"hdop\":0.9,\"satellites\":[{\"used\":true},{\"used\":false}]}\n",
                            "{\"class\":\"TPV\",\"mode\":3,\"lat\":47.5,\"lon\":8.5,\"speed\":10}\n",
                            "{\"class\":\"TPV\",\"mode\":1,\"lat\":46.0,\"lon\":8.0}\n"},
                  .end = FakeGpsd::Session::End::Silent}});
  start(options(gpsd.host()));
  // Waits for the second position, as the store may still hold 47.5 from the first report.
  ASSERT_TRUE(eventually([&] { return store_->latest() && store_->latest()->lat == 46.0; }));
  // The sky report's values carry over: one used satellite, and hdop 0.9 times 5 gives 4.5 m. The
  // speed of the previous position report does not, since a new fix replaces the old one as a
  // whole. Mode 1 makes the fix invalid, yet it is stored.
  EXPECT_EQ(*store_->latest(), (GpsFix{.lat = 46.0,
                                       .lon = 8.0,
                                       .timestamp_ms = kNow,
                                       .accuracy_m = 4.5f,
                                       .satellites_used = 1,
                                       .valid = false}));
  const auto connections = gpsd.connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].first_line, "?WATCH={\"enable\":true,\"json\":true}\n");
  // The command is 34 characters plus the newline.
  EXPECT_EQ(connections[0].first_line.size(), 35u);
  // The line that is not JSON is skipped without a warning and without ending the session.
  EXPECT_TRUE(capture_.messages(lg::Level::Warn).empty());
}

TEST_F(GpsdReaderTest, WaitsDoubleAfterErrorsAndRestartAfterACleanEnd) {
  // The longest line accepted, then one byte more.
  const std::string head = R"({"class":"TPV","mode":3,"lat":47,"lon":8,"pad":")";
  const std::string tail = R"("})";
  // The padding brings the text to exactly kMaxGpsdLineBytes. The newline comes on top, so the
  // limit counts the line without its terminator.
  const std::string longest = head + std::string(kMaxGpsdLineBytes - head.size() - tail.size(), 'x') + tail + "\n";
  const std::string too_long = std::string(kMaxGpsdLineBytes + 1, 'x') + "\n";
  using End = FakeGpsd::Session::End;
  // Sessions two and three stay silent after their bad line, so the reader itself has to end them.
  // The valid sky report before the broken bytes also shows that one good line does not reset the
  // wait.
  FakeGpsd gpsd(runtime_.executor(), {{.lines = {longest}, .end = End::Close},
                                      {.lines = {"{\"class\":\"SKY\"}\n", "\xff\n"}, .end = End::Silent},
                                      {.lines = {too_long}, .end = End::Silent},
                                      {.lines = {}, .end = End::Close}});
  // The sessions in between carry a line of 64 KiB; a wait twice too long still
  // exceeds every bound.
  start(options(gpsd.host(), 300ms, 1200ms));
  ASSERT_TRUE(gpsd.wait_for_connections(5, 5s));
  const auto c = gpsd.connections();
  // With this slack the 300 ms wait must end before 525 ms, so a doubled one of 600 ms fails.
  constexpr milliseconds slack = 225ms;
  expect_wait(between(c[0].accepted, c[1].accepted), 300ms, "after a clean end", slack);
  // The first error already waits 600 ms because the clean end before it used up the 300 ms step.
  // A clean end resets the wait and uses it, and the next failure gets the doubled one.
  expect_wait(between(c[1].accepted, c[2].accepted), 600ms, "after an error", slack);
  expect_wait(between(c[2].accepted, c[3].accepted), 1200ms, "after a second error", slack);
  expect_wait(between(c[3].accepted, c[4].accepted), 300ms, "after a clean end again", slack);

  ASSERT_TRUE(store_->latest());
  EXPECT_TRUE(store_->latest()->valid) << "the longest line is a report";
  EXPECT_EQ(capture_.messages(lg::Level::Info),
            (std::vector<std::string>(2, "GPS store gpsd connection ended; reconnecting")));
  // Sessions two and three failed, while the two clean ends were logged as info and do not appear
  // here.
  const auto retries = events_starting(capture_, "GPS store gpsd error; retrying in ");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(field_of(retries[0], "e"), "gpsd sent a line that is not valid UTF-8");
  EXPECT_EQ(field_of(retries[1], "e"), "gpsd sent a line longer than 65536 bytes");
  EXPECT_EQ(field_of(retries[1], "host"), gpsd.host());
}

TEST_F(GpsdReaderTest, SilenceLongerThanTheIdleTimeoutEndsTheSession) {
  // Each line comes within the time-out, all four together take longer.
  FakeGpsd gpsd(runtime_.executor(), {{.lines = {"{\"class\":\"TPV\",\"lat\":1}\n", "{\"class\":\"TPV\",\"lat\":2}\n",
                                                 "{\"class\":\"TPV\",\"lat\":3}\n", "{\"class\":\"TPV\",\"lat\":4}\n"},
                                       .end = FakeGpsd::Session::End::Silent,
                                       .pause = 150ms}});
  auto o = options(gpsd.host());
  // Each pause of 150 ms is half of this time-out, so the session survives the four lines only if
  // every line restarts the timer.
  o.idle_timeout = [] { return milliseconds(300); };
  start(std::move(o));
  ASSERT_TRUE(gpsd.wait_for_connections(2, 3s));
  const auto c = gpsd.connections();
  // The sum is 600 ms of lines, 300 ms of silence and the first retry delay of 100 ms, so 1000 ms.
  expect_wait(between(c[0].accepted, c[1].accepted), 4 * 150ms + 300ms + 100ms, "four lines, silence, the wait");
  EXPECT_EQ(store_->latest()->lat, 4.0);

  const auto warnings = capture_.events();
  // At least two events, not exactly two, because the second session goes on while the log is
  // read.
  ASSERT_GE(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].message, "gpsd idle timeout; closing connection (USB GPS hot-plug recovery)");
  EXPECT_EQ(field_of(warnings[0], "timeout_secs"), "0.3");
  EXPECT_EQ(field_of(warnings[0], "host"), gpsd.host());
  // The 100 ms delay is shown in whole seconds, hence 0s.
  EXPECT_EQ(warnings[1].message, "GPS store gpsd error; retrying in 0s");
  EXPECT_EQ(field_of(warnings[1], "e"), "gpsd read idle timeout (device unplugged or gpsd stalled?)");
}

TEST_F(GpsdReaderTest, RefusedConnectionsWaitLongerEachTimeUpToTheCap) {
  // Nothing listens on this port, so connecting fails at once and the gaps between errors are
  // almost pure waiting time.
  const std::string host = "127.0.0.1:" + std::to_string(test::free_port());
  start(options(host, 150ms, 300ms));
  // Five errors give the four gaps checked below: 150 ms, then 300 ms, where the cap holds it.
  ASSERT_TRUE(eventually([&] { return events_starting(capture_, "GPS store gpsd error").size() >= 5; }));
  const auto retries = events_starting(capture_, "GPS store gpsd error");
  expect_wait(between(retries[0].time, retries[1].time), 150ms, "first wait");
  expect_wait(between(retries[1].time, retries[2].time), 300ms, "doubled");
  expect_wait(between(retries[2].time, retries[3].time), 300ms, "capped");
  expect_wait(between(retries[3].time, retries[4].time), 300ms, "still capped");
  EXPECT_EQ(retries[0].message, "GPS store gpsd error; retrying in 0s");
  // 111 is the Linux number for a refused connection, so this text is tied to that platform.
  EXPECT_EQ(field_of(retries[0], "e"), "Connection refused (os error 111)");
  EXPECT_EQ(field_of(retries[0], "host"), host);
  EXPECT_FALSE(store_->latest());
}

TEST_F(GpsdReaderTest, HostTextErrorsAndNamesThatResolve) {
  // One session is enough for all the hosts below: the malformed ones fail before they connect,
  // which leaves it for the localhost call.
  FakeGpsd gpsd(runtime_.executor(), {{.lines = {"{\"class\":\"TPV\",\"mode\":2,\"lat\":1,\"lon\":2}\n"}}});
  // Blocks the test thread until the session is over, which keeps the options alive for as long as
  // the coroutine may use them.
  auto session = [&](std::string host) {
    const GpsdReaderOptions o = options(std::move(host));
    return boost::asio::co_spawn(runtime_.executor(), connect_and_read(o, *store_, runtime_.blocking_pool()),
                                 boost::asio::use_future)
        .get();
  };
  // Text without a separator before the port is a bad address, while a separator followed by an
  // unusable port is a bad port. 65536 is one above the largest 16-bit port.
  const struct {
    std::string host;
    const char* error;
  } cases[] = {{"127.0.0.1", "invalid socket address"},
               {"127.0.0.1:", "invalid port value"},
               {"127.0.0.1:65536", "invalid port value"},
               {"127.0.0.1:-1", "invalid port value"},
               {"[::1]2947", "invalid socket address"}};
  for (const auto& c : cases) {
    const auto result = session(c.host);
    ASSERT_FALSE(result) << c.host;
    EXPECT_EQ(result.error().message(), c.error) << c.host;
  }
  // "localhost" goes through the resolver; gpsd's clean close is a success.
  EXPECT_TRUE(session("localhost:" + std::to_string(gpsd.port())));
  // Mode 2 is enough for a valid fix.
  EXPECT_TRUE(store_->latest() && store_->latest()->valid);
}

}  // namespace
}  // namespace vantrel::vehicle
