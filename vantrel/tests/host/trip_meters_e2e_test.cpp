// The trip meters end to end: the real server program and a real gRPC client.
// What one run stores, the next run gives back; a broken file is answered with
// the defaults and a warning, and stays until the next save.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "fixtures/scratch_dir.hpp"
#include "navigation.grpc.pb.h"
#include "server_process.hpp"
#include "test_files.hpp"

namespace vantrel {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;
using Stub = ::navigation::TripMetersPersistenceService::Stub;

// One run of the server program in `dir`, with a client of the trip-meter service.
class ServerRun {
public:
  // Setup failures throw because GoogleTest's ASSERT macros return from a void function and can't
  // be used in a constructor. An exception that leaves a test body still fails that test, and the
  // message carries the server's error output. The port is chosen first because the server and the
  // client must use the same address.
  ServerRun(const std::filesystem::path& dir, const Env& env = {}) {
    const std::string address = fmt::format("127.0.0.1:{}", test::free_port());
    process_ = std::make_unique<test::ServerProcess>(dir, std::vector<std::string>{"--bind-address", address}, env);
    if (!process_->wait_for_stdout("Listening on "))
      throw std::runtime_error("server did not start: " + process_->err());
    auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20))) {
      throw std::runtime_error("server not reachable: " + process_->err());
    }
    stub_ = ::navigation::TripMetersPersistenceService::NewStub(channel);
  }

  ::navigation::GetTripMetersStateResponse get() {
    grpc::ClientContext context;
    ::navigation::GetTripMetersStateResponse response;
    // A failed call is recorded without stopping the test, and the caller then gets a default
    // response, so later checks may fail as a consequence.
    EXPECT_TRUE(stub_->GetTripMetersState(&context, {}, &response).ok());
    return response;
  }

  ::navigation::SetTripMetersStateResponse set(const ::navigation::SetTripMetersStateRequest& request) {
    grpc::ClientContext context;
    ::navigation::SetTripMetersStateResponse response;
    // This checks only that the RPC itself completed. A refused save still arrives with an OK
    // status and is told through success() and message().
    EXPECT_TRUE(stub_->SetTripMetersState(&context, request, &response).ok());
    return response;
  }

  std::string out() const { return process_->out(); }

private:
  std::unique_ptr<test::ServerProcess> process_;
  std::unique_ptr<Stub> stub_;
};

TEST(TripMetersE2e, MetersSurviveARestartAndABrokenFileGivesTheDefaults) {
  fixtures::ScratchDir scratch;
  ::navigation::SetTripMetersStateRequest request;
  auto* state = request.mutable_state();
  state->mutable_current_trip()->set_name("Today");
  // 42.5 and 7.25 are exact in binary, so the values can be compared after the restart without a
  // tolerance.
  state->mutable_current_trip()->set_distance_km(42.5);
  // Only the energy of trip B is set. Its name stays empty on purpose, to see what the next run
  // gives back for it.
  state->mutable_trip_b()->set_energy_used_kwh(7.25);
  state->add_trip_counters()->set_name("Commute");
  state->set_last_sample_unix_ms(1'714'550'400'123);
  {
    // The inner block destroys the first run before the second one starts on the same directory,
    // so the two never share the file. The scratch directory is declared outside and outlives
    // both.
    ServerRun first(scratch.path());
    EXPECT_FALSE(first.get().has_stored_state());
    const auto saved = first.set(request);
    EXPECT_TRUE(saved.success());
    EXPECT_EQ(saved.message(), "saved");
  }

  // The warning about the broken file is searched for in this run's output, so the log level must
  // let warnings through and the text must be free of colour codes.
  ServerRun second(scratch.path(), {{"VANTREL_LOG", "warn"}, {"NO_COLOR", "1"}});
  auto answer = second.get();
  EXPECT_TRUE(answer.has_stored_state());
  EXPECT_EQ(answer.state().current_trip().name(), "Today");
  EXPECT_EQ(answer.state().current_trip().distance_km(), 42.5);
  // The request never named this meter, so the name comes from the defaults while the energy
  // beside it comes from the file.
  EXPECT_EQ(answer.state().trip_b().name(), "Trip B");
  EXPECT_EQ(answer.state().trip_b().energy_used_kwh(), 7.25);
  // An ASSERT, since the next check indexes element 0.
  ASSERT_EQ(answer.state().trip_counters_size(), 1);
  EXPECT_EQ(answer.state().trip_counters(0).name(), "Commute");
  EXPECT_EQ(answer.state().last_sample_unix_ms(), 1'714'550'400'123);

  const auto refused = second.set({});
  EXPECT_FALSE(refused.success());
  EXPECT_EQ(refused.message(), "missing state");

  // A null number inside a meter makes the whole file unreadable.
  const std::string broken = R"({"currentTrip": {"name": "Today", "distanceKm": null}})";
  // The file is replaced while the server is running. The next get() must already show the effect,
  // so an answer kept in memory from the save would fail here.
  const auto file = scratch.write("state/trip_meters.json", broken);
  answer = second.get();
  EXPECT_FALSE(answer.has_stored_state());
  EXPECT_EQ(answer.state().current_trip().name(), "Current Trip");
  EXPECT_EQ(answer.state().current_trip().distance_km(), 0.0);
  // The stored state had one counter and the defaults have two, so this tells a full fallback from
  // a partly read file.
  EXPECT_EQ(answer.state().trip_counters_size(), 2);
  // The match ends after the path and colon, which leaves the parser's own wording free to change.
  EXPECT_NE(second.out().find(" WARN vantrel::trip_meters_store: trip_meters: parse " + file.string() + ": "),
            std::string::npos)
      << second.out();
  EXPECT_EQ(test::read_text(file), broken) << "left in place until the next save";
}

}  // namespace
}  // namespace vantrel
