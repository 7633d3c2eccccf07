// The destination and the session route plans end to end: the real server
// program on 127.0.0.1 and a real gRPC client. Round trips, the standard-output
// lines, every refusal, the state file written after each change (also when
// nothing changed) and never after a refusal, and what a restart gives back.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "fixtures/scratch_dir.hpp"
#include "navigation.grpc.pb.h"
#include "routing.grpc.pb.h"
#include "server_process.hpp"
#include "test_files.hpp"
#include "unary_call.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// One run of the server program in `dir`, with clients of both services.
class ServerRun {
public:
  // The port is picked first and handed to the server as its bind address, so the client knows
  // where to connect. A run that constructs has a server that accepted a connection; otherwise the
  // constructor throws with the server's standard error in the text, and the test fails there
  // instead of at its first call.
  explicit ServerRun(const fs::path& dir) {
    const std::string address = fmt::format("127.0.0.1:{}", test::free_port());
    // The tests compare whole lines of standard output for equality, so NO_COLOR asks for lines
    // without colour codes.
    process_ = std::make_unique<test::ServerProcess>(dir, std::vector<std::string>{"--bind-address", address},
                                                     std::map<std::string, std::optional<std::string>>{
                                                         {"VANTREL_LOG", "info"}, {"NO_COLOR", "1"}});
    if (!process_->wait_for_stdout("Listening on ")) {
      throw std::runtime_error("server did not start: " + process_->err());
    }
    auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
    // A gRPC channel connects lazily: creating it proves nothing about the server. This wait
    // starts the connection and gives it 20 s before the run counts as failed.
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20))) {
      throw std::runtime_error("server not reachable: " + process_->err());
    }
    navigation_ = ::navigation::NavigationService::NewStub(channel);
    sessions_ = ::routing::NavigationSessionService::NewStub(channel);
  }

  // Response is deduced from the stub method's pointer, so the wrappers below name only the method
  // and the request. A refusal comes back as the code and message of the answer and fails no test
  // by itself, which lets the tests check refusals like any other result.
  template <class Stub, class Request, class Response>
  static test::Answer<Response> call(Stub& stub,
                                     grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                                     const Request& request) {
    return test::call_unary(stub, method, request, std::chrono::seconds(20));
  }

  using N = ::navigation::NavigationService::Stub;
  using S = ::routing::NavigationSessionService::Stub;
  auto get_destination() { return call(*navigation_, &N::GetDestination, ::navigation::GetDestinationRequest()); }
  auto set_destination(const ::navigation::SetDestinationRequest& r) {
    return call(*navigation_, &N::SetDestination, r);
  }
  auto clear_destination() {
    return call(*navigation_, &N::ClearDestination, ::navigation::ClearDestinationRequest());
  }
  auto get_plan(const std::string& id) {
    ::routing::GetRoutePlanRequest request;
    request.set_session_id(id);
    return call(*sessions_, &S::GetRoutePlan, request);
  }
  auto set_plan(const ::routing::SetRoutePlanRequest& r) { return call(*sessions_, &S::SetRoutePlan, r); }
  auto clear_plan(const std::string& id) {
    ::routing::ClearRoutePlanRequest request;
    request.set_session_id(id);
    return call(*sessions_, &S::ClearRoutePlan, request);
  }

  // Splits what the process has printed when it is called, so a test takes the lines after the
  // calls it expects them from.
  std::vector<std::string> out_lines() const { return test::lines_of(process_->out()); }
  std::string out() const { return process_->out(); }

private:
  // Declared first and therefore destroyed last: the stubs, and the channel they share, are gone
  // before the process object is.
  std::unique_ptr<test::ServerProcess> process_;
  std::unique_ptr<N> navigation_;
  std::unique_ptr<S> sessions_;
};

// gtest builds a new fixture for each test, so tests share no state directory. Within one test,
// two ServerRuns on scratch_ see the same state file, which is how a restart is played; the first
// must be gone before the second starts.
class NavigationE2e : public ::testing::Test {
protected:
  fs::path state_file() const { return scratch_.path() / "state" / "navigation_session.json"; }

  // The file is written in the background after the reply: waits until it
  // exists, holds `needle` and not `absent` (when given).
  bool wait_for_state_file(const std::string& needle, const std::string& absent = {}) const {
    // A steady clock, so a change of the system time neither shortens nor stretches the 10 s.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (fs::exists(state_file())) {
        const std::string text = test::read_text(state_file());
        // An empty `absent` needs its own test: find("") succeeds at position 0 in every text, so
        // without it the default argument would make each wait run out.
        if (text.find(needle) != std::string::npos && (absent.empty() || text.find(absent) == std::string::npos)) {
          return true;
        }
      }
      // The text may be that of an earlier change, so a mismatch is no failure yet: the file is
      // read afresh every 10 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  fixtures::ScratchDir scratch_;
};

::navigation::SetDestinationRequest destination(const std::string& name, double lat, double lon) {
  ::navigation::SetDestinationRequest request;
  request.set_name(name);
  // Calling mutable_destination() makes the point present in the message, even when both
  // coordinates are set to 0. A request without a point has to be built by hand, as the first
  // refusal below does.
  request.mutable_destination()->set_latitude(lat);
  request.mutable_destination()->set_longitude(lon);
  return request;
}

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Counts lines equal to `line` as a whole; a line that merely contains it is not counted.
std::size_t count_line(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::ranges::count(lines, line));
}

// The inner block ends the first server before `again` starts on the same directory, so the values
// checked at the end can only have come from disk. Every request meant to be refused carries
// "Nowhere" in its name, which the check of the output lines relies on.
TEST_F(NavigationE2e, DestinationRoundTripLinesAndRestart) {
  {
    ServerRun run(scratch_.path());
    auto got = run.get_destination();
    ASSERT_EQ(got.code, grpc::StatusCode::OK) << got.message;
    EXPECT_FALSE(got.response.destination_set());
    EXPECT_FALSE(got.response.has_destination());
    EXPECT_EQ(got.response.name(), "");

    ::navigation::SetDestinationRequest no_point;
    no_point.set_name("Nowhere");
    const auto refused = run.set_destination(no_point);
    EXPECT_EQ(refused.code, grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(refused.message, "Destination point is required");

    auto set = run.set_destination(destination("Home", 47.5, 8.25));
    ASSERT_EQ(set.code, grpc::StatusCode::OK) << set.message;
    EXPECT_TRUE(set.response.success());
    EXPECT_EQ(set.response.message(), "Destination set to: Home");
    // Replaces Home without clearing it first. X is the value that the refusals below must leave
    // alone.
    set = run.set_destination(destination("X", 47.0, 8.0));
    EXPECT_EQ(set.response.message(), "Destination set to: X");
    // A point that is no finite number could not be written to the file: refused, and X stays.
    for (const auto& [lat, lon, shown] : {std::tuple{kNan, kInf, "(nan, inf)"}, std::tuple{47.0, -kInf, "(47, -inf)"}}) {
      const auto not_finite = run.set_destination(destination("Nowhere", lat, lon));
      EXPECT_EQ(not_finite.code, grpc::StatusCode::INVALID_ARGUMENT) << shown;
      // The message shows both coordinates even when only one is at fault: 47.0 with minus
      // infinity gives "(47, -inf)".
      EXPECT_EQ(not_finite.message, fmt::format("Coordinates of the destination must be finite numbers: {}", shown));
    }
    // The name is written to the state file at every change: a name beyond any place's is refused.
    const auto long_name = run.set_destination(destination("Nowhere" + std::string(1018, 'e'), 47.5, 8.25));
    EXPECT_EQ(long_name.code, grpc::StatusCode::INVALID_ARGUMENT);
    // "Nowhere" is 7 bytes and 1018 more make 1025, the shortest name over the limit of 1024.
    EXPECT_EQ(long_name.message, "Destination name too long: 1025 bytes (at most 1024)");
    // Read after three refusals in a row: had one of them stored its point or its name, X at (47,
    // 8) would be gone.
    got = run.get_destination();
    EXPECT_TRUE(got.response.destination_set());
    EXPECT_EQ(got.response.destination().latitude(), 47.0);
    EXPECT_EQ(got.response.destination().longitude(), 8.0);
    EXPECT_EQ(got.response.name(), "X");

    // (0, 0) with no name is a destination too; the point is present though empty on the wire.
    set = run.set_destination(destination("", 0.0, 0.0));
    // With an empty name the message ends in the blank after the colon.
    EXPECT_EQ(set.response.message(), "Destination set to: ");
    got = run.get_destination();
    EXPECT_TRUE(got.response.destination_set());
    EXPECT_TRUE(got.response.has_destination());
    EXPECT_EQ(got.response.destination().latitude(), 0.0);
    EXPECT_EQ(got.response.name(), "");

    auto cleared = run.clear_destination();
    EXPECT_TRUE(cleared.response.success());
    EXPECT_EQ(cleared.response.message(), "Destination cleared");
    got = run.get_destination();
    EXPECT_FALSE(got.response.destination_set());
    EXPECT_FALSE(got.response.has_destination());

    // Clearing nothing still succeeds and writes the file again.
    ASSERT_TRUE(wait_for_state_file("\"destination_lat\": null"));
    // Removed only once the cleared state was seen on disk. A write still under way from an
    // earlier change could otherwise bring the file back and pass for the write of the second
    // clear.
    fs::remove(state_file());
    cleared = run.clear_destination();
    EXPECT_TRUE(cleared.response.success());
    EXPECT_TRUE(wait_for_state_file("\"destination_lat\": null"));

    // The name is kept exactly, blanks and all.
    set = run.set_destination(destination(" Office 2 ", -33.865, 151.2094));
    // Two blanks follow the colon: one belongs to the message, the other is the first character of
    // the name.
    EXPECT_EQ(set.response.message(), "Destination set to:  Office 2 ");
    // The server goes at the end of this block. Waiting for the new longitude makes sure the last
    // change is on disk for the restart.
    ASSERT_TRUE(wait_for_state_file("151.2094"));

    const auto lines = run.out_lines();
    // The output shows coordinates in short form, 47.5 as sent but 47.0 as "47", and the name
    // without quotes, so an empty name leaves two blanks before the bracket.
    EXPECT_EQ(count_line(lines, "Destination set: Home (47.5, 8.25)"), 1u) << run.out();
    EXPECT_EQ(count_line(lines, "Destination set: X (47, 8)"), 1u);
    EXPECT_EQ(count_line(lines, "Destination set:  (0, 0)"), 1u);
    EXPECT_EQ(count_line(lines, "Destination set:  Office 2  (-33.865, 151.2094)"), 1u);
    // Both clears print the line, the second one too, although there was nothing left to clear.
    EXPECT_EQ(count_line(lines, "Destination cleared"), 2u);
    EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.find("Nowhere") != std::string::npos; }),
              0);
  }

  ServerRun again(scratch_.path());
  const auto got = again.get_destination();
  EXPECT_TRUE(got.response.destination_set());
  // Compared with ==, not within a tolerance: -33.865 has no exact binary form, so the file must
  // hold enough digits to give back the very same double.
  EXPECT_EQ(got.response.destination().latitude(), -33.865);
  EXPECT_EQ(got.response.destination().longitude(), 151.2094);
  EXPECT_EQ(got.response.name(), " Office 2 ");
  // No plan was stored in this test, hence 0 route plans beside a restored destination.
  EXPECT_NE(again.out().find("Restored navigation persistence: 0 route plan(s), destination=true"), std::string::npos)
      << again.out();
}

::routing::RouteWaypoint waypoint(const std::string& label, double lat, double lon) {
  ::routing::RouteWaypoint wp;
  wp.set_label(label);
  wp.set_latitude(lat);
  wp.set_longitude(lon);
  return wp;
}

::routing::SetRoutePlanRequest plan_request(const std::string& id, const std::string& profile = "",
                                            std::vector<::routing::RouteWaypoint> via = {}) {
  ::routing::SetRoutePlanRequest request;
  ::routing::RoutePlan& plan = *request.mutable_plan();
  plan.set_session_id(id);
  *plan.mutable_start() = waypoint("Start", 47.1, 8.1);
  *plan.mutable_end() = waypoint("End", 47.3, 8.4);
  // `via` is the function's own copy, so its waypoints can be moved into the plan; their order is
  // kept.
  for (auto& wp : via) *plan.add_waypoints() = std::move(wp);
  plan.set_profile(profile);
  // Sent as false in every plan, while the reads below expect true. The value given back is thus
  // the server's and not an echo of the request.
  plan.set_ev_mode(false);
  return request;
}

// Adds field number 99 with the varint 7 to the message's unknown fields. They are serialized with
// the known ones, so the server receives them. Going through reflection lets one function serve
// plans and waypoints alike.
void add_unknown_field(google::protobuf::Message& message) {
  message.GetReflection()->MutableUnknownFields(&message)->AddVarint(99, 7);
}

// Looks at this message alone, not at the messages inside it. The response, the plan and each
// waypoint therefore have to be checked one by one.
bool has_unknown_fields(const google::protobuf::Message& message) {
  return !message.GetReflection()->GetUnknownFields(message).empty();
}

void expect_waypoint(const ::routing::RouteWaypoint& wp, const std::string& label, double lat, double lon) {
  EXPECT_EQ(wp.label(), label);
  EXPECT_EQ(wp.latitude(), lat);
  EXPECT_EQ(wp.longitude(), lon);
  EXPECT_FALSE(has_unknown_fields(wp)) << label;
}

// The refusals come first, while nothing has been stored, so that a missing state file can prove
// that none of them wrote. Then come storing, replacing, exact keys and clearing, and last a
// restart on the same directory.
TEST_F(NavigationE2e, SessionPlansRefusalsKeysPersistenceAndRestart) {
  {
    ServerRun run(scratch_.path());
    auto got = run.get_plan("s");
    ASSERT_EQ(got.code, grpc::StatusCode::OK) << got.message;
    // An id without a plan is no error: the status is OK and found() is false.
    EXPECT_FALSE(got.response.found());
    EXPECT_FALSE(got.response.has_plan());

    // Refusals, in the order of the checks; none stores or writes anything.
    ::routing::SetRoutePlanRequest blank = plan_request("   ");
    ::routing::SetRoutePlanRequest unicode_blank = plan_request("\u00a0\u2003");
    ::routing::SetRoutePlanRequest blank_no_end = plan_request(" ");
    // Breaks two rules at once, a blank id and no end. The expected message names the id, which
    // fixes that check as the earlier one.
    blank_no_end.mutable_plan()->clear_end();
    ::routing::SetRoutePlanRequest no_end = plan_request("s");
    no_end.mutable_plan()->clear_end();
    ::routing::SetRoutePlanRequest no_start = plan_request("s");
    no_start.mutable_plan()->clear_start();
    ::routing::SetRoutePlanRequest nan_start = plan_request("s");
    // Only the latitude is replaced; the longitude stays 8.1, as the expected "(nan, 8.1)" shows.
    nan_start.mutable_plan()->mutable_start()->set_latitude(kNan);
    ::routing::SetRoutePlanRequest infinite_via =
        plan_request("s", "", {waypoint("A", 47.2, 8.2), waypoint("B", 47.2, kInf)});
    ::routing::SetRoutePlanRequest too_many = plan_request("s", "", std::vector(9'999, waypoint("Via", 47.2, 8.2)));
    // "s", "Start", "End" and this label: one byte more than a plan's texts may take.
    ::routing::SetRoutePlanRequest too_much_text = plan_request("s", "", {waypoint(std::string(16'376, 'x'), 47.2, 8.2)});
    // Waypoints are numbered from 1, so B is waypoint 2. The start and the end count as points:
    // 9,999 + 2 = 10,001. That plan's labels alone take 9,999 x 3 = 29,997 bytes, also over the
    // text limit, so its message shows that points are checked before texts. The last plan has 1 +
    // 5 + 3 + 16,376 = 16,385 bytes, its profile being empty.
    const std::pair<::routing::SetRoutePlanRequest, std::string> refusals[] = {
        {::routing::SetRoutePlanRequest(), "plan is required"},
        {blank, "session_id is required"},
        {unicode_blank, "session_id is required"},
        {blank_no_end, "session_id is required"},
        {no_end, "start and end are required"},
        {no_start, "start and end are required"},
        {nan_start, "Coordinates of the start must be finite numbers: (nan, 8.1)"},
        {infinite_via, "Coordinates of waypoint 2 must be finite numbers: (47.2, inf)"},
        {too_many, "Too many points: 10001 (at most 10000)"},
        {too_much_text, "Route plan text too long: 16385 bytes of session id, profile and labels (at most 16384)"},
    };
    for (const auto& [request, message] : refusals) {
      const auto refused = run.set_plan(request);
      EXPECT_EQ(refused.code, grpc::StatusCode::INVALID_ARGUMENT) << message;
      EXPECT_EQ(refused.message, message);
    }
    EXPECT_FALSE(run.get_plan("s").response.found());
    // Writes happen in the background, and a write that must not come cannot be waited for. The
    // pause gives a wrong one time to show before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(state_file())) << "a refused plan is not written";

    // Fields the service does not know are neither kept nor given back; EV mode is always on.
    ::routing::SetRoutePlanRequest first = plan_request("s", "", {waypoint("Via", 47.2, 8.2)});
    // One unknown field at each level, in the plan, its start and a waypoint, since dropping them
    // from the plan alone would leave those inside the nested messages.
    add_unknown_field(*first.mutable_plan());
    add_unknown_field(*first.mutable_plan()->mutable_start());
    add_unknown_field(*first.mutable_plan()->mutable_waypoints(0));
    auto stored = run.set_plan(first);
    ASSERT_EQ(stored.code, grpc::StatusCode::OK) << stored.message;
    EXPECT_TRUE(stored.response.success());
    EXPECT_EQ(stored.response.message(), "Route plan stored");
    got = run.get_plan("s");
    ASSERT_TRUE(got.response.found());
    // A reference into `got`, valid for these checks only: the next assignment to `got` overwrites
    // what it refers to.
    const ::routing::RoutePlan& plan = got.response.plan();
    EXPECT_EQ(plan.session_id(), "s");
    expect_waypoint(plan.start(), "Start", 47.1, 8.1);
    expect_waypoint(plan.end(), "End", 47.3, 8.4);
    ASSERT_EQ(plan.waypoints_size(), 1);
    expect_waypoint(plan.waypoints(0), "Via", 47.2, 8.2);
    // The request left the profile empty, and the default took its place. A profile of two blanks
    // is not empty and is kept as it is, which session "b" checks below.
    EXPECT_EQ(plan.profile(), "ev-default");
    EXPECT_TRUE(plan.ev_mode());
    EXPECT_FALSE(has_unknown_fields(got.response));
    EXPECT_FALSE(has_unknown_fields(plan));

    // A second plan under the same id replaces the first; profiles are stored as sent.
    EXPECT_TRUE(run.set_plan(plan_request("s", "ev-efficient")).response.success());
    EXPECT_TRUE(run.set_plan(plan_request("c", "car-fast")).response.success());
    EXPECT_TRUE(run.set_plan(plan_request("b", "  ")).response.success());
    EXPECT_TRUE(run.set_plan(plan_request(" k", "ev-default")).response.success());
    got = run.get_plan("s");
    EXPECT_EQ(got.response.plan().profile(), "ev-efficient");
    // The first plan had one waypoint and the second has none: the plan is replaced as a whole,
    // not merged.
    EXPECT_EQ(got.response.plan().waypoints_size(), 0);
    EXPECT_EQ(run.get_plan("c").response.plan().profile(), "car-fast");
    EXPECT_EQ(run.get_plan("b").response.plan().profile(), "  ");

    // The key is the id exactly as sent.
    EXPECT_FALSE(run.get_plan("k").response.found());
    got = run.get_plan(" k");
    EXPECT_TRUE(got.response.found());
    EXPECT_EQ(got.response.plan().session_id(), " k");
    EXPECT_FALSE(run.get_plan("").response.found());

    auto cleared = run.clear_plan("b");
    EXPECT_TRUE(cleared.response.success());
    EXPECT_EQ(cleared.response.message(), "Route plan cleared");
    EXPECT_FALSE(run.get_plan("b").response.found());

    // Clearing an unknown id fails softly and still writes the file. First the
    // file of the last change, so that no earlier write is still on its way.
    ASSERT_TRUE(wait_for_state_file("\"session_id\": \" k\"", "\"session_id\": \"b\""));
    fs::remove(state_file());
    // "k" differs from the stored " k" only by the blank, so this also shows that a clear matches
    // the id exactly.
    cleared = run.clear_plan("k");
    EXPECT_EQ(cleared.code, grpc::StatusCode::OK);
    EXPECT_FALSE(cleared.response.success());
    EXPECT_EQ(cleared.response.message(), "Route plan not found");
    // Finding " k" in the new file shows both that it was written again and that the failed clear
    // took no plan away.
    EXPECT_TRUE(wait_for_state_file("\"session_id\": \" k\""));
  }

  // Starts on the file written after the failed clear, since the one before it was removed.
  ServerRun again(scratch_.path());
  auto got = again.get_plan("s");
  ASSERT_TRUE(got.response.found());
  EXPECT_EQ(got.response.plan().profile(), "ev-efficient");
  expect_waypoint(got.response.plan().start(), "Start", 47.1, 8.1);
  expect_waypoint(got.response.plan().end(), "End", 47.3, 8.4);
  EXPECT_TRUE(got.response.plan().ev_mode());
  EXPECT_EQ(again.get_plan("c").response.plan().profile(), "car-fast");
  EXPECT_TRUE(again.get_plan(" k").response.found());
  EXPECT_FALSE(again.get_plan("b").response.found());
  // The three plans are "s", "c" and " k"; "b" was cleared, and this test never set a destination.
  EXPECT_NE(again.out().find("Restored navigation persistence: 3 route plan(s), destination=false"), std::string::npos)
      << again.out();
}

}  // namespace
}  // namespace vantrel
