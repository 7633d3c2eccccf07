// The trip-meter service over a temporary state directory: the defaults, what a
// set stores and a get gives back (default names for blank meters only), a set
// without a state, and a save that fails.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fixtures/scratch_dir.hpp"
#include "runtime/runtime.hpp"
#include "services/trip_meters_persistence_service_impl.hpp"
#include "test_files.hpp"
#include "vantrel/common/time.hpp"

namespace vantrel::services {
namespace {

namespace fs = std::filesystem;

// The name is checked first and then labels the other checks, so a failure says which meter is
// wrong. Numbers are compared exactly: a value has to survive the trip through the JSON file
// unchanged.
void expect_meter(const ::navigation::TripMeterDto& meter, const std::string& name, double distance_km,
                  double driving_hours, double energy_used_kwh) {
  EXPECT_EQ(meter.name(), name);
  EXPECT_EQ(meter.distance_km(), distance_km) << name;
  EXPECT_EQ(meter.driving_hours(), driving_hours) << name;
  EXPECT_EQ(meter.energy_used_kwh(), energy_used_kwh) << name;
}

::navigation::TripMeterDto meter(const std::string& name, double distance_km, double driving_hours,
                                 double energy_used_kwh) {
  ::navigation::TripMeterDto dto;
  dto.set_name(name);
  dto.set_distance_km(distance_km);
  dto.set_driving_hours(driving_hours);
  dto.set_energy_used_kwh(energy_used_kwh);
  return dto;
}

// Runs the real service on its own runtime. The members are built before SetUp sets the variable,
// so these tests rely on the service looking up VANTREL_STATE_DIR at each call, not in its
// constructor; the failed-save test changes it again later.
class TripMetersServiceTest : public ::testing::Test {
protected:
  void SetUp() override { ::setenv("VANTREL_STATE_DIR", state_dir_.c_str(), 1); }
  void TearDown() override { ::unsetenv("VANTREL_STATE_DIR"); }

  // Blocks the test thread until the coroutine has finished on the runtime's workers, so a test
  // sees calls strictly one after another.
  rpc::RpcResult<::navigation::GetTripMetersStateResponse> get() {
    return boost::asio::co_spawn(runtime_.executor(), service_.get_trip_meters_state({}, {}), boost::asio::use_future)
        .get();
  }
  // The request is only referenced, which holds because this waits for the result before
  // returning; even the temporary in `set({})` lives that long.
  rpc::RpcResult<::navigation::SetTripMetersStateResponse> set(const ::navigation::SetTripMetersStateRequest& request) {
    return boost::asio::co_spawn(runtime_.executor(), service_.set_trip_meters_state(request, {}),
                                 boost::asio::use_future)
        .get();
  }

  // Order matters: `state_dir_` is derived from `scratch_`, and `service_` uses the runtime's
  // pool, so it has to be built after the runtime and destroyed before it.
  runtime::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  fixtures::ScratchDir scratch_;
  fs::path state_dir_ = scratch_.path() / "state";
  TripMetersPersistenceServiceImpl service_{std::make_shared<vehicle::TripMetersStore>(), runtime_.blocking_pool()};
};

TEST_F(TripMetersServiceTest, WithoutAFileTheDefaultsComeBack) {
  auto answer = get();
  ASSERT_TRUE(answer);
  // A state is given either way; this flag alone tells defaults from a state read from the file.
  EXPECT_FALSE(answer->has_stored_state());
  ASSERT_TRUE(answer->has_state());
  const auto& state = answer->state();
  expect_meter(state.current_trip(), "Current Trip", 0, 0, 0);
  expect_meter(state.since_charging(), "Since last charge", 0, 0, 0);
  expect_meter(state.trip_a(), "Trip A", 0, 0, 0);
  expect_meter(state.trip_b(), "Trip B", 0, 0, 0);
  ASSERT_EQ(state.trip_counters_size(), 2);
  expect_meter(state.trip_counters(0), "Trip A", 0, 0, 0);
  expect_meter(state.trip_counters(1), "Trip B", 0, 0, 0);
  EXPECT_NEAR(static_cast<double>(state.last_sample_unix_ms()), static_cast<double>(common::unix_time_ms()), 2000.0);
}

TEST_F(TripMetersServiceTest, ASetIsStoredAsSentAndBlankNamesReadBackAsDefaults) {
  ::navigation::SetTripMetersStateRequest request;
  auto* state = request.mutable_state();
  *state->mutable_current_trip() = meter("   ", 12.5, 0.25, 2.125);
  *state->mutable_trip_a() = meter(" x ", 1, 2, 3);  // since_charging and trip_b absent
  *state->add_trip_counters() = meter("", 4, 5, 6);
  *state->add_trip_counters() = meter("Commute", 7, 8, 9);
  *state->add_trip_counters() = meter("Holiday", 10, 11, 12);
  state->set_last_sample_unix_ms(1'714'550'400'123);

  auto saved = set(request);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_TRUE(saved->success());
  EXPECT_EQ(saved->message(), "saved");
  // Looks at the file itself, because a get would already have replaced the blank name: the
  // default is put in on reading, not on saving.
  const std::string text = test::read_text(state_dir_ / "trip_meters.json");
  EXPECT_NE(text.find("\"name\": \"   \""), std::string::npos) << "stored as sent:\n" << text;
  EXPECT_NE(text.find("\"lastSampleUtc\": \"2024-05-01T08:00:00.123Z\""), std::string::npos) << text;
  // No temporary file may stay beside the real one after a successful save.
  EXPECT_FALSE(fs::exists(state_dir_ / "trip_meters.json.tmp"));

  auto answer = get();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->has_stored_state());
  const auto& read = answer->state();
  expect_meter(read.current_trip(), "Current Trip", 12.5, 0.25, 2.125);
  expect_meter(read.since_charging(), "Since last charge", 0, 0, 0);
  // Only a name that is entirely blank is replaced; spaces around a real name are kept, not
  // trimmed.
  expect_meter(read.trip_a(), " x ", 1, 2, 3);
  expect_meter(read.trip_b(), "Trip B", 0, 0, 0);
  ASSERT_EQ(read.trip_counters_size(), 3);
  // The list of counters gets no default names, so an empty name stays empty, and its three
  // entries are not cut to the default two.
  expect_meter(read.trip_counters(0), "", 4, 5, 6);
  expect_meter(read.trip_counters(1), "Commute", 7, 8, 9);
  expect_meter(read.trip_counters(2), "Holiday", 10, 11, 12);
  EXPECT_EQ(read.last_sample_unix_ms(), 1'714'550'400'123);
}

TEST_F(TripMetersServiceTest, ASetWithoutATimeStoresTheTimeOfTheCall) {
  // Zero and negative times both count as not given; the stored time must then lie within two
  // seconds of now.
  for (const std::int64_t sent : {std::int64_t{0}, std::int64_t{-5}}) {
    ::navigation::SetTripMetersStateRequest request;
    request.mutable_state()->set_last_sample_unix_ms(sent);
    ASSERT_TRUE(set(request));
    auto answer = get();
    ASSERT_TRUE(answer);
    EXPECT_NEAR(static_cast<double>(answer->state().last_sample_unix_ms()), static_cast<double>(common::unix_time_ms()),
                2000.0)
        << sent;
  }
}

TEST_F(TripMetersServiceTest, ASetWithoutAStateIsRefusedAndTouchesNothing) {
  // Deliberately incomplete JSON: had the refused call loaded and saved it again, the missing
  // fields would show up in the comparison below.
  scratch_.write("state/trip_meters.json", "{\"tripA\": {\"name\": \"kept\"}}");
  auto answer = set({});
  // A missing state is an ordinary answer with `success` false, unlike a failed save, which ends
  // the call with an error status.
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->success());
  EXPECT_EQ(answer->message(), "missing state");
  EXPECT_EQ(test::read_text(state_dir_ / "trip_meters.json"), "{\"tripA\": {\"name\": \"kept\"}}");
}

TEST_F(TripMetersServiceTest, AFailedSaveIsAnInternalStatusNamingTheStep) {
  // A directory cannot be created below a plain file, whatever rights the test runs with, so the
  // save fails at its first step.
  const fs::path file = scratch_.write("plain-file", "x");
  ::setenv("VANTREL_STATE_DIR", (file / "state").c_str(), 1);
  ::navigation::SetTripMetersStateRequest request;
  // Makes the state present but empty, so the request gets past the missing-state check and
  // reaches the save.
  request.mutable_state();
  auto answer = set(request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code(), rpc::StatusCode::Internal);
  EXPECT_EQ(answer.error().message(), "create_dir_all " + (file / "state").string());
}

}  // namespace
}  // namespace vantrel::services
