// The orderly stop end to end: the real server program on 127.0.0.1 and a real
// gRPC client. A SIGTERM right after the answers keeps every change across a
// restart and leaves with status 0; a call that does not end does not keep the
// stop from saving; a recording being started when the stop begins leaves
// nothing; jobs waited for without pidfds hold up neither calls nor the stop; a
// stop that cannot finish (a state file whose write never ends) is cut short by
// a second signal at once, or by the bound, with status 1 and a line naming the
// step.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "admin.grpc.pb.h"
#include "fixtures/scratch_dir.hpp"
#include "navigation.grpc.pb.h"
#include "routing.grpc.pb.h"
#include "server_process.hpp"
#include "test_files.hpp"
#include "unary_call.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Nav = ::navigation::NavigationService::Stub;
using Plans = ::routing::NavigationSessionService::Stub;
using Trips = ::navigation::TripMetersPersistenceService::Stub;
using Tlm = ::navigation::TelemetryLogService::Stub;
using Gps = ::navigation::GpsService::Stub;
using Admin = ::admin::AdminService::Stub;

// One run of the server program in `dir`, with clients of the services whose
// state a stop must keep.
class ServerRun {
public:
  explicit ServerRun(const fs::path& dir, const std::map<std::string, std::optional<std::string>>& env = {}) {
    const std::string address = fmt::format("127.0.0.1:{}", test::free_port());
    process_ = std::make_unique<test::ServerProcess>(dir, std::vector<std::string>{"--bind-address", address}, env);
    if (!process_->wait_for_stdout("Listening on ")) {
      throw std::runtime_error("server did not start: " + process_->err());
    }
    auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + 20s)) {
      throw std::runtime_error("server not reachable: " + process_->err());
    }
    nav_ = ::navigation::NavigationService::NewStub(channel);
    plans_ = ::routing::NavigationSessionService::NewStub(channel);
    trips_ = ::navigation::TripMetersPersistenceService::NewStub(channel);
    tlm_ = ::navigation::TelemetryLogService::NewStub(channel);
    gps_ = ::navigation::GpsService::NewStub(channel);
    admin_ = ::admin::AdminService::NewStub(channel);
  }

  template <class Stub, class Request, class Response>
  static Response call(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                       const Request& request) {
    auto answer = test::call_unary(stub, method, request, 20s);
    EXPECT_TRUE(answer.ok()) << answer.message;
    return answer.response;
  }

  Nav& nav() { return *nav_; }
  Plans& plans() { return *plans_; }
  Trips& trips() { return *trips_; }
  Tlm& tlm() { return *tlm_; }
  Gps& gps() { return *gps_; }
  Admin& admin() { return *admin_; }
  test::ServerProcess& process() { return *process_; }

private:
  std::unique_ptr<test::ServerProcess> process_;
  std::unique_ptr<Nav> nav_;
  std::unique_ptr<Plans> plans_;
  std::unique_ptr<Trips> trips_;
  std::unique_ptr<Tlm> tlm_;
  std::unique_ptr<Gps> gps_;
  std::unique_ptr<Admin> admin_;
};

::navigation::SetDestinationRequest destination(const std::string& name) {
  ::navigation::SetDestinationRequest request;
  request.set_name(name);
  request.mutable_destination()->set_latitude(47.5);
  request.mutable_destination()->set_longitude(8.25);
  return request;
}

// A plan large enough that its write takes a while, within the bound on the
// points of a request (its start and end count too).
constexpr int kPlanWaypoints = 9'998;

::routing::SetRoutePlanRequest plan_request(const std::string& id) {
  ::routing::SetRoutePlanRequest request;
  ::routing::RoutePlan& plan = *request.mutable_plan();
  plan.set_session_id(id);
  plan.mutable_start()->set_label("Start");
  plan.mutable_end()->set_label("End");
  for (int i = 0; i < kPlanWaypoints; ++i) {
    auto* wp = plan.add_waypoints();
    wp->set_latitude(47.0 + i * 1e-5);
    wp->set_longitude(8.0);
  }
  plan.set_profile("ev-default");
  return request;
}

using Env = std::map<std::string, std::optional<std::string>>;

// The server's environment with `library` preloaded, and `more`. The preloaded
// library comes before the sanitizer's runtime, which it allows.
Env preloading(const char* library, Env more = {}) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  more["LD_PRELOAD"] = library;
  more["ASAN_OPTIONS"] = (asan != nullptr && *asan != 0 ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
  return more;
}

// Storage on which every fsync takes `delay` longer: a file replaced through a
// synced temporary file (trip meters, the recordings' index, the navigation
// state) takes twice that.
Env slow_storage(std::chrono::milliseconds delay) {
  return preloading(VANTREL_SLOW_FSYNC_PRELOAD, {{"VANTREL_FSYNC_DELAY_MS", std::to_string(delay.count())}});
}

std::optional<std::string> stderr_line(const test::ServerProcess& process, const std::string& prefix) {
  for (const auto& line : test::lines_of(process.err())) {
    if (line.starts_with(prefix)) return line;
  }
  return std::nullopt;
}

TEST(OrderlyStopE2e, SigtermRightAfterTheAnswersKeepsEveryChangeAcrossARestart) {
  fixtures::ScratchDir scratch;
  std::string session_id;
  {
    ServerRun run(scratch.path(), {{"USE_GPSD", "false"}});  // a simulated drive to stream
    ::navigation::TlmStartSessionRequest start;
    start.set_label("Drive");
    const auto started = ServerRun::call(run.tlm(), &Tlm::StartSession, start);
    ASSERT_TRUE(started.success()) << started.message();
    session_id = started.session_id();
    ::navigation::SetTripMetersStateRequest trips;
    trips.mutable_state()->mutable_trip_a()->set_distance_km(12.5);
    EXPECT_TRUE(ServerRun::call(run.trips(), &Trips::SetTripMetersState, trips).success());
    EXPECT_TRUE(ServerRun::call(run.plans(), &Plans::SetRoutePlan, plan_request("s")).success());
    // A client that streams, as the in-car interface always does, does not hold the stop up.
    grpc::ClientContext gps_context;
    ::navigation::StreamGpsRequest gps_request;
    gps_request.set_update_interval_seconds(1.0);
    auto gps_stream = run.gps().StreamGps(&gps_context, gps_request);
    ::navigation::GpsUpdate update;
    ASSERT_TRUE(gps_stream->Read(&update));
    EXPECT_TRUE(ServerRun::call(run.nav(), &Nav::SetDestination, destination("Home")).success());

    ASSERT_EQ(::kill(run.process().pid(), SIGTERM), 0);
    EXPECT_EQ(run.process().wait_exit(), 0) << run.process().err();
    while (gps_stream->Read(&update)) {
    }
    EXPECT_FALSE(gps_stream->Finish().ok());
    const auto out = test::lines_of(run.process().out());
    EXPECT_NE(std::ranges::find(out, "Stopping on SIGTERM: no new calls, saving state"), out.end());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "Stopped");
  }
  EXPECT_FALSE(fs::exists(scratch.path() / "state" / "navigation_session.json.tmp"));

  ServerRun again(scratch.path());
  const auto dest = ServerRun::call(again.nav(), &Nav::GetDestination, ::navigation::GetDestinationRequest());
  EXPECT_TRUE(dest.destination_set());
  EXPECT_EQ(dest.name(), "Home");
  ::routing::GetRoutePlanRequest get_plan;
  get_plan.set_session_id("s");
  const auto plan = ServerRun::call(again.plans(), &Plans::GetRoutePlan, get_plan);
  EXPECT_TRUE(plan.found());
  EXPECT_EQ(plan.plan().waypoints_size(), kPlanWaypoints);
  const auto trips = ServerRun::call(again.trips(), &Trips::GetTripMetersState, ::navigation::GetTripMetersStateRequest());
  EXPECT_TRUE(trips.has_stored_state());
  EXPECT_EQ(trips.state().trip_a().distance_km(), 12.5);

  // The session that ran is in the index, ended as a client's stop ends it.
  const auto listed = ServerRun::call(again.tlm(), &Tlm::ListSessions, ::navigation::TlmListSessionsRequest());
  ASSERT_EQ(listed.sessions_size(), 1);
  EXPECT_EQ(listed.sessions(0).session_id(), session_id);
  EXPECT_EQ(listed.sessions(0).label(), "Drive");
  EXPECT_GE(listed.sessions(0).end_unix_ms(), listed.sessions(0).start_unix_ms());
  EXPECT_GT(listed.sessions(0).start_unix_ms(), 0);
}

std::string sessions_index(const fs::path& dir) { return test::read_text(dir / "telemetry" / "sessions.json"); }

std::size_t recordings_in(const fs::path& dir) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(dir / "telemetry")) count += entry.path().extension() == ".tlm";
  return count;
}

// A trip-meters save whose temporary file is a named pipe that nobody reads never
// ends. The stop saves all the same what was answered before it: the recording
// is in the index and the destination on disk when the process leaves.
TEST(OrderlyStopE2e, ACallThatDoesNotEndKeepsNothingFromBeingSaved) {
  fixtures::ScratchDir scratch;
  ServerRun run(scratch.path());
  ::navigation::TlmStartSessionRequest start;
  start.set_label("Drive");
  const auto started = ServerRun::call(run.tlm(), &Tlm::StartSession, start);
  ASSERT_TRUE(started.success()) << started.message();
  EXPECT_TRUE(ServerRun::call(run.nav(), &Nav::SetDestination, destination("Home")).success());

  fs::create_directories(scratch.path() / "state");
  ASSERT_EQ(::mkfifo((scratch.path() / "state" / "trip_meters.json.tmp").c_str(), 0600), 0);
  auto stuck = std::async(std::launch::async, [&run] {
    ::navigation::SetTripMetersStateRequest trips;
    trips.mutable_state()->mutable_trip_a()->set_distance_km(1.0);
    return test::call_unary(run.trips(), &Trips::SetTripMetersState, trips, 30s).code;
  });
  std::this_thread::sleep_for(500ms);  // the save is waiting in open()
  ASSERT_EQ(::kill(run.process().pid(), SIGTERM), 0);
  EXPECT_EQ(run.process().wait_exit(), 1);
  EXPECT_EQ(stderr_line(run.process(), "Stop cut short "), "Stop cut short after 5 s: calls in progress did not finish")
      << run.process().err();
  EXPECT_NE(stuck.get(), grpc::StatusCode::OK);

  EXPECT_NE(sessions_index(scratch.path()).find(started.session_id()), std::string::npos)
      << sessions_index(scratch.path());
  EXPECT_NE(test::read_text(scratch.path() / "state" / "navigation_session.json").find("Home"), std::string::npos);
}

// A start in the second of the session just stopped waits for the next second;
// the stop begins meanwhile. The client is told the start failed, and no
// recording is made.
TEST(OrderlyStopE2e, AStartWaitingWhenTheStopBeginsLeavesNoRecording) {
  fixtures::ScratchDir scratch;
  ServerRun run(scratch.path());
  // Early in a second, so that the second start waits most of one.
  const auto now = std::chrono::system_clock::now();
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + 50ms);
  const auto first = ServerRun::call(run.tlm(), &Tlm::StartSession, ::navigation::TlmStartSessionRequest());
  ASSERT_TRUE(first.success()) << first.message();
  ASSERT_TRUE(ServerRun::call(run.tlm(), &Tlm::StopSession, ::navigation::TlmStopSessionRequest()).success());
  auto second = std::async(std::launch::async, [&run] {
    return test::call_unary(run.tlm(), &Tlm::StartSession, ::navigation::TlmStartSessionRequest(), 30s);
  });
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(::kill(run.process().pid(), SIGTERM), 0);
  EXPECT_EQ(run.process().wait_exit(), 0) << run.process().err();
  const auto answer = second.get();
  EXPECT_FALSE(answer.ok() && answer.response.success()) << answer.response.session_id();

  EXPECT_EQ(recordings_in(scratch.path()), 1u);
  EXPECT_NE(sessions_index(scratch.path()).find(first.session_id()), std::string::npos);
  EXPECT_EQ(run.process().out().find("Telemetry session started", run.process().out().find("Stopping on ")),
            std::string::npos);
}

// The stop's first step takes a while here: it enters the running recording in
// the index, on slow storage. A call sent once the line is out is refused
// meanwhile and changes nothing.
TEST(OrderlyStopE2e, NoCallIsTakenOnceTheStoppingLineIsOut) {
  fixtures::ScratchDir scratch;
  {
    ServerRun run(scratch.path(), slow_storage(700ms));
    const auto started = ServerRun::call(run.tlm(), &Tlm::StartSession, ::navigation::TlmStartSessionRequest());
    ASSERT_TRUE(started.success()) << started.message();
    EXPECT_TRUE(ServerRun::call(run.nav(), &Nav::SetDestination, destination("Home")).success());

    ASSERT_EQ(::kill(run.process().pid(), SIGTERM), 0);
    ASSERT_TRUE(run.process().wait_for_stdout("Stopping on SIGTERM"));
    const auto late = test::call_unary(run.nav(), &Nav::SetDestination, destination("Work"), 10s);
    EXPECT_EQ(late.code, grpc::StatusCode::UNAVAILABLE) << late.message;
    EXPECT_EQ(late.message, "The service is stopping");
    EXPECT_EQ(run.process().wait_exit(), 0) << run.process().err();
    EXPECT_NE(sessions_index(scratch.path()).find(started.session_id()), std::string::npos);
  }
  ServerRun again(scratch.path());
  EXPECT_EQ(ServerRun::call(again.nav(), &Nav::GetDestination, ::navigation::GetDestinationRequest()).name(), "Home");
}

// A trip-meters save still running on slow storage when the stop begins is
// finished, and its client is told it was made.
TEST(OrderlyStopE2e, AChangeInProgressWhenTheStopBeginsIsAnsweredAsMade) {
  fixtures::ScratchDir scratch;
  {
    ServerRun run(scratch.path(), slow_storage(1000ms));
    auto saving = std::async(std::launch::async, [&run] {
      ::navigation::SetTripMetersStateRequest trips;
      trips.mutable_state()->mutable_trip_a()->set_distance_km(42.0);
      return test::call_unary(run.trips(), &Trips::SetTripMetersState, trips, 30s);
    });
    std::this_thread::sleep_for(500ms);  // the save is in its first fsync
    ASSERT_EQ(::kill(run.process().pid(), SIGTERM), 0);
    const auto saved = saving.get();
    EXPECT_EQ(saved.code, grpc::StatusCode::OK) << saved.message;
    EXPECT_TRUE(saved.response.success()) << saved.response.message();
    EXPECT_EQ(run.process().wait_exit(), 0) << run.process().err();
  }
  ServerRun again(scratch.path());
  const auto trips = ServerRun::call(again.trips(), &Trips::GetTripMetersState, ::navigation::GetTripMetersStateRequest());
  EXPECT_TRUE(trips.has_stored_state());
  EXPECT_EQ(trips.state().trip_a().distance_km(), 42.0);
}

// An interface that opens a session for every trip and never clears one: the
// plans stored least recently go, so every write of the state file stays small,
// and the stop saves the last destination.
TEST(OrderlyStopE2e, PlansOfManySessionsKeepTheNewestAndTheStopSavesTheDestination) {
  fixtures::ScratchDir scratch;
  const auto trip = [](int i) { return fmt::format("trip-{}", i); };
  {
    ServerRun run(scratch.path(), {{"VANTREL_LOG", "info"}, {"NO_COLOR", "1"}});
    const auto store = [&](const std::string& id) {
      ::routing::SetRoutePlanRequest request;
      ::routing::RoutePlan& plan = *request.mutable_plan();
      plan.set_session_id(id);
      plan.mutable_start()->set_latitude(47.0);
      plan.mutable_end()->set_latitude(47.5);
      EXPECT_TRUE(ServerRun::call(run.plans(), &Plans::SetRoutePlan, request).success()) << id;
    };
    for (int i = 0; i < 8; ++i) store(trip(i));
    store(trip(0));  // stored again: now the newest
    store(trip(8));
    store(trip(9));
    EXPECT_TRUE(ServerRun::call(run.nav(), &Nav::SetDestination, destination("Home")).success());
    ASSERT_EQ(::kill(run.process().pid(), SIGTERM), 0);
    EXPECT_EQ(run.process().wait_exit(), 0) << run.process().err();
    EXPECT_NE(run.process().out().find("Route plan of session trip-2 dropped"), std::string::npos);
  }
  ServerRun again(scratch.path());
  for (int i = 0; i < 10; ++i) {
    ::routing::GetRoutePlanRequest get_plan;
    get_plan.set_session_id(trip(i));
    EXPECT_EQ(ServerRun::call(again.plans(), &Plans::GetRoutePlan, get_plan).found(), i != 1 && i != 2) << trip(i);
  }
  EXPECT_EQ(ServerRun::call(again.nav(), &Nav::GetDestination, ::navigation::GetDestinationRequest()).name(), "Home");
}

// On a kernel that refuses pidfd_open, more jobs wait for their programs than the
// blocking pool has threads. Changes still reach the disk at once, calls that do
// file work are answered, and the stop ends in order.
TEST(OrderlyStopE2e, JobsWaitedForWithoutPidfdsHoldUpNeitherCallsNorTheStop) {
  fixtures::ScratchDir scratch;
  const fs::path release = scratch.path() / "release";
  // Waits for the release, or for the scratch directory to go (it may go before a
  // program saw the release), 30 s at most: no program outlives the test.
  const fs::path deploy = scratch.write("deploy.sh", "i=0; while [ -d '" + scratch.path().string() + "' ] && [ ! -e '" +
                                                         release.string() +
                                                         "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n");
  ServerRun run(scratch.path(), preloading(VANTREL_NO_PIDFD_PRELOAD, {{"DEPLOY_SCRIPT_PATH", deploy.string()}}));
  struct Release {
    const fixtures::ScratchDir& dir;
    ~Release() { dir.write("release", ""); }
  } release_programs{scratch};
  // Taking the path the test means to take: the server runs with pidfd_open refused.
  ASSERT_NE(test::read_text(fmt::format("/proc/{}/maps", run.process().pid())).find("no_pidfd_preload"),
            std::string::npos);

  constexpr int kJobs = 20;  // the blocking pool has 16 threads
  std::vector<std::string> jobs;
  for (int i = 0; i < kJobs; ++i) {
    ::admin::StartJobRequest request;
    request.set_job_type("deploy_vantrel");
    request.set_confirm_token("PROCEED");
    const auto accepted = ServerRun::call(run.admin(), &Admin::StartJob, request);
    ASSERT_TRUE(accepted.accepted()) << accepted.message();
    jobs.push_back(accepted.job_id());
  }
  for (const auto& id : jobs) {
    ::admin::GetJobRequest request;
    request.set_job_id(id);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const auto executing = [&] {
      const auto job = ServerRun::call(run.admin(), &Admin::GetJob, request);
      return std::ranges::any_of(job.logs(), [](const auto& e) { return e.message().starts_with("Executing: "); });
    };
    while (!executing()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << id;
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(ServerRun::call(run.nav(), &Nav::SetDestination, destination("Home")).success());
  const fs::path state = scratch.path() / "state" / "navigation_session.json";
  const auto written_by = std::chrono::steady_clock::now() + 2s;
  while (test::read_text(state).find("Home") == std::string::npos && std::chrono::steady_clock::now() < written_by) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(test::read_text(state).find("Home"), std::string::npos);

  const auto started = test::call_unary(run.tlm(), &Tlm::StartSession, ::navigation::TlmStartSessionRequest(), 2s);
  EXPECT_TRUE(started.ok()) << started.message;
  EXPECT_TRUE(started.response.success()) << started.response.message();

  ASSERT_EQ(::kill(run.process().pid(), SIGTERM), 0);
  EXPECT_EQ(run.process().wait_exit(3s), 0) << run.process().err();
  EXPECT_NE(sessions_index(scratch.path()).find(started.response.session_id()), std::string::npos);
}

// The state file's temporary sibling is a named pipe that nobody reads: the
// write of the destination below never ends, so neither does the stop.
class StuckStateWrite : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(scratch_.path() / "state");
    ASSERT_EQ(::mkfifo((scratch_.path() / "state" / "navigation_session.json.tmp").c_str(), 0600), 0);
    run_ = std::make_unique<ServerRun>(scratch_.path());
    EXPECT_TRUE(ServerRun::call(run_->nav(), &Nav::SetDestination, destination("Home")).success());
    ASSERT_EQ(::kill(run_->process().pid(), SIGTERM), 0);
    ASSERT_TRUE(run_->process().wait_for_stdout("Stopping on SIGTERM"));
  }

  fixtures::ScratchDir scratch_;
  std::unique_ptr<ServerRun> run_;
};

TEST_F(StuckStateWrite, ASecondSignalEndsTheStopAtOnce) {
  ASSERT_EQ(::kill(run_->process().pid(), SIGINT), 0);
  EXPECT_EQ(run_->process().wait_exit(), 1);
  const auto line = stderr_line(run_->process(), "Stop cut short ");
  ASSERT_TRUE(line) << run_->process().err();
  EXPECT_TRUE(line->starts_with("Stop cut short by a second SIGINT: ")) << *line;
  EXPECT_TRUE(line->ends_with(" did not finish")) << *line;
}

TEST_F(StuckStateWrite, AStopPastItsBoundEndsNamingWhatWasCutShort) {
  EXPECT_EQ(run_->process().wait_exit(), 1);
  EXPECT_EQ(stderr_line(run_->process(), "Stop cut short "),
            "Stop cut short after 5 s: navigation state write did not finish")
      << run_->process().err();
}

}  // namespace
}  // namespace vantrel
