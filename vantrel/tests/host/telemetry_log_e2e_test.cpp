// The telemetry log service of the real server program through a real gRPC
// client: every method, the files it leaves, pruning on a stop, a recording cut
// off by a kill, streams of a long recording, and a logger that cannot be
// created.

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "background_task_support.hpp"
#include "fixtures/scratch_dir.hpp"
#include "navigation.grpc.pb.h"
#include "server_process.hpp"
#include "telemetry/session_index.hpp"
#include "telemetry/session_record.hpp"
#include "telemetry/telemetry_logger.hpp"
#include "test_files.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using telemetry::SessionMeta;
using test::ServerProcess;

// Sessions A to D, stopped in that order.
const std::string kA = "20240101T000000";
// The ids are timestamps of fixed width, one day apart, so their order as text is also their order
// in time. Given to write_index in the order A to D, each matches the start time written beside
// it.
const std::string kB = "20240102T000000";
const std::string kC = "20240103T000000";
const std::string kD = "20240104T000000";

// Gives the bytes of a .tlm file: the encoded records one after another, with no header or
// separator. A record takes 96 bytes, so ten make 960, and a cut at any length that is no multiple
// of 96 leaves a partial record at the end.
std::string records(const std::vector<telemetry::SessionRecord>& list) {
  std::string bytes;
  for (const auto& record : list) {
    const auto encoded = telemetry::encode_record(record);
    bytes.append(reinterpret_cast<const char*>(encoded.data()), encoded.size());
  }
  return bytes;
}

// A test first lays files into the scratch directory, then calls start(), then uses the wrappers
// below, which need the stub that start() makes. Files written before the start are what the
// server finds as its past; the tests read the directory again afterwards to see what it left.
class TelemetryLogEndToEndTest : public ::testing::Test {
protected:
  fs::path telemetry_dir() const { return scratch_.path() / "telemetry"; }

  // Writes an index of finished sessions, oldest first as the ids are given. The entries claim 10
  // samples and 1.5 km whatever the .tlm files hold, so a test can tell a value taken from the
  // index from one computed from records.
  void write_index(const std::vector<std::string>& ids) {
    std::vector<SessionMeta> sessions;
    // Midnight UTC on 1 January 2024 in milliseconds, the moment that kA names; each further id
    // starts 86,400,000 ms, one day, later.
    std::int64_t start = 1'704'067'200'000;
    for (const auto& id : ids) {
      SessionMeta meta;
      meta.session_id = id;
      meta.label = "label " + id;
      meta.tags = {"tag"};
      meta.start_unix_ms = start;
      meta.end_unix_ms = start + 1000;
      meta.sample_count = 10;
      meta.distance_km = 1.5;
      sessions.push_back(meta);
      start += 86'400'000;
    }
    scratch_.write("telemetry/sessions.json", telemetry::format_session_index(sessions));
  }

  // Starts the server and connects; the stub of the service.
  void start(const std::map<std::string, std::optional<std::string>>& env = {}) {
    // The port must be chosen first, since address() reads port_ both for the server's argument
    // and for the client's channel. A second start() in the same test gets a port of its own but
    // the same scratch directory, which is how a restart is played.
    port_ = test::free_port();
    // On a second call the new process is constructed before the old ServerProcess object is
    // released, so a test that restarts has to end the first server itself beforehand.
    server_ =
        std::make_unique<ServerProcess>(scratch_.path(), std::vector<std::string>{"--bind-address", address()}, env);
    // The server's own line is awaited before a channel is opened; if it does not come, the
    // failure shows both output streams of the process.
    ASSERT_TRUE(server_->wait_for_stdout("Listening on ")) << server_->out() << server_->err();
    auto channel = grpc::CreateChannel(address(), grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)));
    stub_ = ::navigation::TelemetryLogService::NewStub(channel);
  }

  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }

  // Runs one unary method given as a pointer to a member of the stub. Request and Response are
  // named by the caller, the pointer's type is deduced. A status other than OK fails the test
  // here, so methods that refuse through success and message go through this, while summary() and
  // stream() hand the status back for tests that expect NOT_FOUND.
  template <class Request, class Response, class Call>
  Response call(Call method, const Request& request) {
    // A ClientContext serves a single RPC, hence a fresh one for every call.
    grpc::ClientContext context;
    Response response;
    const grpc::Status status = ((*stub_).*method)(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  }

  ::navigation::TlmSessionStatusResponse status() {
    return call<::navigation::TlmGetSessionStatusRequest, ::navigation::TlmSessionStatusResponse>(
        &::navigation::TelemetryLogService::Stub::GetSessionStatus, {});
  }

  ::navigation::TlmListSessionsResponse list(int max_results, int offset) {
    ::navigation::TlmListSessionsRequest request;
    request.set_max_results(max_results);
    request.set_offset(offset);
    return call<::navigation::TlmListSessionsRequest, ::navigation::TlmListSessionsResponse>(
        &::navigation::TelemetryLogService::Stub::ListSessions, request);
  }

  // Reduces a page to its ids in the order the server sent them, so that order, limit and offset
  // can be compared in one expectation.
  std::vector<std::string> listed(int max_results, int offset) {
    std::vector<std::string> ids;
    const auto response = list(max_results, offset);
    for (const auto& info : response.sessions()) ids.push_back(info.session_id());
    return ids;
  }

  ::navigation::TlmStartSessionResponse start_session(const std::string& label, const std::vector<std::string>& tags) {
    ::navigation::TlmStartSessionRequest request;
    request.set_label(label);
    for (const auto& tag : tags) request.add_tags(tag);
    return call<::navigation::TlmStartSessionRequest, ::navigation::TlmStartSessionResponse>(
        &::navigation::TelemetryLogService::Stub::StartSession, request);
  }

  ::navigation::TlmStopSessionResponse stop_session() {
    return call<::navigation::TlmStopSessionRequest, ::navigation::TlmStopSessionResponse>(
        &::navigation::TelemetryLogService::Stub::StopSession, {});
  }

  ::navigation::TlmDeleteSessionResponse delete_session(const std::string& id) {
    ::navigation::TlmSessionIdRequest request;
    request.set_session_id(id);
    return call<::navigation::TlmSessionIdRequest, ::navigation::TlmDeleteSessionResponse>(
        &::navigation::TelemetryLogService::Stub::DeleteSession, request);
  }

  ::navigation::TlmUpdateLabelResponse relabel(const std::string& id, const std::string& label,
                                               const std::vector<std::string>& tags) {
    ::navigation::TlmUpdateLabelRequest request;
    request.set_session_id(id);
    request.set_label(label);
    for (const auto& tag : tags) request.add_tags(tag);
    return call<::navigation::TlmUpdateLabelRequest, ::navigation::TlmUpdateLabelResponse>(
        &::navigation::TelemetryLogService::Stub::UpdateSessionLabel, request);
  }

  grpc::Status summary(const std::string& id, ::navigation::TlmSessionSummaryResponse& response) {
    grpc::ClientContext context;
    ::navigation::TlmSessionIdRequest request;
    request.set_session_id(id);
    return stub_->GetSessionSummary(&context, request, &response);
  }

  // Appends to out without clearing it, so a caller that reuses the vector clears it first.
  grpc::Status stream(const std::string& id, std::vector<::navigation::TlmRecord>& out) {
    grpc::ClientContext context;
    ::navigation::TlmSessionIdRequest request;
    request.set_session_id(id);
    auto reader = stub_->StreamSessionData(&context, request);
    // Read returns false both at the regular end and on an error; the status from Finish tells the
    // two apart.
    for (::navigation::TlmRecord record; reader->Read(&record);) out.push_back(record);
    return reader->Finish();
  }

  // Members are destroyed in reverse order: the stub, then the server process object, then the
  // directory. Moving scratch_ below server_ would take the directory away while the process
  // object still exists.
  fixtures::ScratchDir scratch_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<::navigation::TelemetryLogService::Stub> stub_;
};

TEST_F(TelemetryLogEndToEndTest, FinishedSessions) {
  write_index({kA, kB, kC, kD});
  // Ten records with timestamps 1000 to 1009. Only the one at position 3 gets further values, so
  // the stream check below also shows that fields arrive with the right record.
  std::vector<telemetry::SessionRecord> ten(10);
  for (int i = 0; i < 10; ++i) ten[static_cast<std::size_t>(i)].timestamp_ms = 1000 + i;
  ten[3].soc_percent = 55.5f;
  ten[3].pack_current_a = -3.25f;
  ten[3].odometer_km = 4321.5;
  ten[3].flags = 3;
  ten[3].vehicle_flags = 17;
  scratch_.write("telemetry/" + kA + ".tlm", records(ten));
  // 200 bytes are two whole records (192 bytes) and 8 bytes of a third, so the stream of B has to
  // end after two.
  scratch_.write("telemetry/" + kB + ".tlm", records(ten).substr(0, 200));
  // C's file was removed by hand; D has a summary.
  scratch_.write("telemetry/" + kD + ".tlm", records({{.speed_kmh = 50, .soc_percent = 80, .power_kw = 36},
                                                      {.speed_kmh = 0, .soc_percent = 0, .power_kw = -5},
                                                      {.speed_kmh = 70, .soc_percent = 79, .power_kw = 0}}));
  // NO_COLOR keeps colour codes out of the log, so that the level, target and message can be
  // searched for as one piece of text.
  start({{"VANTREL_LOG", "info"}, {"NO_COLOR", "1"}});
  EXPECT_NE(server_->out().find(" INFO vantrel: Telemetry logger started dir=" + telemetry_dir().string() + "\n"),
            std::string::npos)
      << server_->out();

  // Listing: newest first, paged.
  EXPECT_EQ(listed(2, 1), (std::vector<std::string>{kC, kB}));
  // The total counts the whole index, not the page: two sessions are returned here, yet the count
  // is 4.
  EXPECT_EQ(list(2, 1).total_count(), 4);
  // A limit of 0 means no limit, and a negative offset counts as 0, so the whole list comes back.
  EXPECT_EQ(listed(0, -3), (std::vector<std::string>{kD, kC, kB, kA}));
  // Offset 4 of four sessions lies just past the end, which gives an empty page and an OK status
  // rather than an error.
  EXPECT_TRUE(listed(10, 4).empty());
  // Taken by value on purpose: the response is a temporary, and a reference into it would dangle
  // after this statement.
  const auto first = list(1, 0).sessions(0);
  EXPECT_EQ(first.label(), "label " + kD);
  EXPECT_EQ(first.tags_size(), 1);
  EXPECT_EQ(first.sample_count(), 10);
  EXPECT_EQ(first.distance_km(), 1.5);

  // Storage.
  const auto stats = call<::navigation::TlmGetStorageStatsRequest, ::navigation::TlmStorageStatsResponse>(
      &::navigation::TelemetryLogService::Stub::GetStorageStats, {});
  EXPECT_EQ(stats.session_count(), 4u);
  EXPECT_EQ(stats.total_bytes(), telemetry::dir_total_bytes(telemetry_dir()));
  EXPECT_EQ(stats.oldest_start_unix_ms(), 1'704'067'200'000);
  // 180 GiB, that is 180 * 1,073,741,824 bytes.
  EXPECT_EQ(stats.capacity_bytes(), 193'273'528'320u);

  // Summaries.
  ::navigation::TlmSessionSummaryResponse response;
  ASSERT_TRUE(summary(kD, response).ok());
  EXPECT_EQ(response.session().session_id(), kD);
  // D's records hold 80, 0 and 79. The charge of 0 is left out as no reading; otherwise the
  // minimum would be 0.
  EXPECT_EQ(response.soc_min(), 79);
  EXPECT_EQ(response.soc_max(), 80);
  // Only positive power counts, at 0.0001 for each record: 36 * 0.0001 = 0.0036. With the -5
  // included it would be 0.0031.
  EXPECT_NEAR(response.power_integral(), 0.0036, 1e-12);
  // The largest negative power, -5, reported without its sign.
  EXPECT_EQ(response.max_regen_kw(), 5);
  // The record at standstill is left out: (50 + 70) / 2 = 60, where all three records would give
  // 40.
  EXPECT_EQ(response.avg_speed_kmh(), 60);
  EXPECT_EQ(response.soc_first(), 80);
  EXPECT_EQ(response.soc_last(), 79);
  // Emptied so that no value of D can pass for one of C in the checks that follow.
  response.Clear();
  // C has an index entry but no file. Its summary still succeeds, with the label from the index
  // and the values that stand when no record was read: 100 and 0 for the charge, 0 for the power.
  ASSERT_TRUE(summary(kC, response).ok());
  EXPECT_EQ(response.session().label(), "label " + kC);
  EXPECT_EQ(response.soc_max(), 100);
  EXPECT_EQ(response.soc_min(), 0);
  EXPECT_EQ(response.power_integral(), 0);
  const grpc::Status unknown = summary("20990101T000000", response);
  EXPECT_EQ(unknown.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(unknown.error_message(), "Session not found");

  // Streams: whole records only.
  std::vector<::navigation::TlmRecord> streamed;
  ASSERT_TRUE(stream(kA, streamed).ok());
  ASSERT_EQ(streamed.size(), 10u);
  EXPECT_EQ(streamed[9].timestamp_ms(), 1009);
  EXPECT_EQ(streamed[3].soc_percent(), 55.5f);
  EXPECT_EQ(streamed[3].pack_current_a(), -3.25f);
  EXPECT_EQ(streamed[3].odometer_km(), 4321.5);
  // Neither of these two fields was set above, so this is what an untouched record carries through
  // encoding, file and stream: -1 for one, -1000 for the other, not 0.
  EXPECT_EQ(streamed[3].vehicle_value_5(), -1.0f);
  EXPECT_EQ(streamed[3].vehicle_value_44(), -1000.0f);
  EXPECT_EQ(streamed[3].flags(), 3u);
  EXPECT_EQ(streamed[3].vehicle_flags(), 17u);
  streamed.clear();
  ASSERT_TRUE(stream(kB, streamed).ok());
  EXPECT_EQ(streamed.size(), 2u);
  // Ids that must not reach a file: one with a slash, one unknown, one with a NUL after the name
  // of a file that exists, and a path that leads back to A's real recording. The length 14 keeps
  // the NUL, since a plain literal would end at the 13 characters before it. All get the same
  // answer as a missing file, and no record.
  for (const std::string& id :
       {std::string("a/b"), std::string("20990101T000000"), std::string("sessions.json\0", 14), "../telemetry/" + kA}) {
    streamed.clear();
    const grpc::Status missing = stream(id, streamed);
    EXPECT_EQ(missing.error_code(), grpc::StatusCode::NOT_FOUND) << id;
    EXPECT_EQ(missing.error_message(), "Session file not found") << id;
    EXPECT_TRUE(streamed.empty());
  }

  // Relabelling and deleting finished sessions.
  EXPECT_TRUE(relabel(kA, "renamed", {}).success());
  const auto not_found = relabel("20990101T000000", "x", {});
  EXPECT_FALSE(not_found.success());
  EXPECT_EQ(not_found.message(), "Session not found");
  const auto deleted = delete_session(kB);
  EXPECT_TRUE(deleted.success());
  EXPECT_EQ(deleted.message(), "");
  EXPECT_FALSE(fs::exists(telemetry_dir() / (kB + ".tlm")));
  // A second delete finds no entry any more. It is refused in the response, while the RPC itself
  // still succeeds.
  EXPECT_EQ(delete_session(kB).message(), "Session not found");
  // Read from disk, not through the service, to show that the relabel and the delete were both
  // saved by the time their calls returned.
  const auto index = telemetry::parse_session_index(test::read_text(telemetry_dir() / "sessions.json"));
  ASSERT_TRUE(index);
  ASSERT_EQ(index->size(), 3u);
  // The file keeps the sessions oldest first, the reverse of the listing: A, C and D remain after
  // B's removal, so A is at 0 and C at 1.
  EXPECT_EQ((*index)[0].label, "renamed");
  EXPECT_TRUE((*index)[0].tags.empty());
  EXPECT_EQ((*index)[1].session_id, kC);

  // The auto-record switch.
  ::navigation::TlmSetAutoRecordRequest off;
  off.set_enabled(false);
  EXPECT_TRUE((call<::navigation::TlmSetAutoRecordRequest, ::navigation::TlmSetAutoRecordResponse>(
                   &::navigation::TelemetryLogService::Stub::SetAutoRecord, off)
                   .success()));
  // The exact bytes are compared, so a change in the layout of config.json fails here even if its
  // meaning stays the same.
  EXPECT_EQ(test::read_text(telemetry_dir() / "config.json"), R"({"auto_record_enabled":false})");
  ::navigation::TlmSetAutoRecordRequest on;
  on.set_enabled(true);
  call<::navigation::TlmSetAutoRecordRequest, ::navigation::TlmSetAutoRecordResponse>(
      &::navigation::TelemetryLogService::Stub::SetAutoRecord, on);
  EXPECT_TRUE(status().auto_record_enabled());
  EXPECT_FALSE(status().active()) << "no vehicle state: the recorder starts nothing";
  EXPECT_NE(server_->out().find("TelemetryLogger auto-record set enabled=true"), std::string::npos);
}

TEST_F(TelemetryLogEndToEndTest, ASessionStartedByHand) {
  start();
  const auto idle = status();
  EXPECT_FALSE(idle.active());
  EXPECT_FALSE(idle.auto_record_enabled());
  EXPECT_EQ(idle.session_id(), "");

  // Auto-record is off in this fresh directory, as checked just above, so the session that follows
  // can only come from this call.
  const auto started = start_session("t", {"a"});
  ASSERT_TRUE(started.success()) << started.message();
  // Eight digits, a T and six digits, the form of the ids at the top of the file. The id is also
  // the name of the .tlm file.
  EXPECT_TRUE(std::regex_match(started.session_id(), std::regex(R"(\d{8}T\d{6})"))) << started.session_id();
  EXPECT_EQ(started.message(), "");
  // A second start is refused with an empty id, and the first session stays active, as its status
  // shows further down.
  const auto twice = start_session("u", {});
  EXPECT_FALSE(twice.success());
  EXPECT_EQ(twice.session_id(), "");
  EXPECT_EQ(twice.message(), "Session already active");
  const std::string id = started.session_id();

  // The recorder appends a record every 100 ms.
  EXPECT_TRUE(test::eventually([&] { return status().sample_count() >= 3; }));
  const auto running = status();
  EXPECT_TRUE(running.active());
  EXPECT_EQ(running.session_id(), id);
  EXPECT_EQ(running.label(), "t");
  EXPECT_FALSE(running.is_charging_session());
  std::vector<::navigation::TlmRecord> streamed;
  ASSERT_TRUE(stream(id, streamed).ok());  // the active file, as far as it is written
  ASSERT_FALSE(streamed.empty());
  // The value a record holds for the pack current when there is none to report; a reading of 0
  // would look like a real one.
  EXPECT_EQ(streamed[0].pack_current_a(), -999.0f);  // no vehicle data

  // The active session takes a new label and tags at once. The checks after the stop expect "x"
  // and "y" in its index entry instead of "t" and "a".
  EXPECT_TRUE(relabel(id, "x", {"y"}).success());
  EXPECT_EQ(delete_session(id).message(), "Session not found");  // the active session is no entry
  EXPECT_TRUE(fs::exists(telemetry_dir() / (id + ".tlm")));

  const auto stopped = stop_session();
  EXPECT_TRUE(stopped.success());
  // On success the message carries the id of the stopped session; on a refusal, as in the next
  // call, it carries the reason.
  EXPECT_EQ(stopped.message(), id);
  const auto again = stop_session();
  EXPECT_FALSE(again.success());
  EXPECT_EQ(again.message(), "No active session");

  const auto listed_now = list(0, 0);
  EXPECT_EQ(listed_now.total_count(), 1);
  const auto& info = listed_now.sessions(0);
  EXPECT_EQ(info.session_id(), id);
  EXPECT_EQ(info.label(), "x");
  ASSERT_EQ(info.tags_size(), 1);
  EXPECT_EQ(info.tags(0), "y");
  EXPECT_GE(info.end_unix_ms(), info.start_unix_ms());
  EXPECT_EQ(info.avg_wh_per_km(), 0.0);
  // After a stop the file holds exactly the counted records: 3 samples, for instance, are 288
  // bytes. A record still unwritten, or one written but not counted, would break the equality.
  EXPECT_EQ(fs::file_size(telemetry_dir() / (id + ".tlm")), static_cast<std::uint64_t>(info.sample_count()) * 96);
}

// A session started in the second of the last one's start waits for the next
// second instead of sharing (or failing to open) its file.
TEST_F(TelemetryLogEndToEndTest, StartStopStartWithinOneSecond) {
  start();
  // Early in a second, so that the three calls share it.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Sleeps to 20 ms past the next full second. At 12.300 s the wait is 700 + 20 ms, so the calls
  // begin at 13.020 s with about 980 ms left in that second. Without it, a second boundary could
  // fall between the calls and the case would go untested.
  std::this_thread::sleep_for(std::chrono::seconds(1) - now % std::chrono::seconds(1) + std::chrono::milliseconds(20));
  const auto first = start_session("a", {});
  ASSERT_TRUE(first.success()) << first.message();
  ASSERT_TRUE(stop_session().success());
  const auto second = start_session("b", {});
  ASSERT_TRUE(second.success()) << second.message();
  // Text comparison is enough, since ids of this fixed form sort by time. Equal ids would mean
  // that both sessions share a file.
  EXPECT_GT(second.session_id(), first.session_id());
  EXPECT_EQ(status().session_id(), second.session_id());
  ASSERT_TRUE(stop_session().success());
  EXPECT_EQ(listed(0, 0), (std::vector<std::string>{second.session_id(), first.session_id()}));
}

// A label or tags beyond their bounds are refused by a start and a relabel alike,
// and change nothing; at the bounds they are taken.
TEST_F(TelemetryLogEndToEndTest, LabelsAndTagsBeyondTheirBoundsChangeNothing) {
  write_index({kA});
  start();
  const std::string index_before = test::read_text(telemetry_dir() / "sessions.json");
  // One refused input with its exact message. Both start and relabel are tried with it, so the two
  // have to apply the same bounds in the same words.
  struct Case {
    std::string label;
    std::vector<std::string> tags;
    std::string message;
  };
  // Each case lies one past a single bound: 257 bytes of label, 33 tags, a tag of 65 bytes. In the
  // last, a short tag comes first, so a check of the first tag alone would not catch it.
  const Case cases[] = {
      {std::string(257, 'l'), {}, "Label too long: 257 bytes (at most 256)"},
      {"", std::vector<std::string>(33, "t"), "Too many tags: 33 (at most 32)"},
      {"", {"ok", std::string(65, 't')}, "Tag too long: 65 bytes (at most 64)"},
  };
  for (const Case& c : cases) {
    const auto started = start_session(c.label, c.tags);
    EXPECT_FALSE(started.success()) << c.message;
    EXPECT_EQ(started.message(), c.message);
    EXPECT_EQ(started.session_id(), "");
    const auto relabelled = relabel(kA, c.label, c.tags);
    EXPECT_FALSE(relabelled.success()) << c.message;
    EXPECT_EQ(relabelled.message(), c.message);
  }
  EXPECT_FALSE(status().active());
  // The whole text of the index is compared, which also covers A's entry after the three refused
  // relabels; the loop below shows that no refused start left a recording behind.
  EXPECT_EQ(test::read_text(telemetry_dir() / "sessions.json"), index_before);
  for (const auto& entry : fs::directory_iterator(telemetry_dir())) EXPECT_NE(entry.path().extension(), ".tlm");

  // Exactly at the bounds: 256 bytes of label and 32 tags of 64 bytes, taken by a relabel and by a
  // start.
  const std::string label(256, 'l');
  const std::vector<std::string> tags(32, std::string(64, 't'));
  EXPECT_TRUE(relabel(kA, label, tags).success());
  const auto started = start_session(label, tags);
  EXPECT_TRUE(started.success()) << started.message();
  ASSERT_TRUE(stop_session().success());
  const auto listed_now = list(0, 0);
  ASSERT_EQ(listed_now.total_count(), 2);
  for (const auto& info : listed_now.sessions()) {
    EXPECT_EQ(info.label(), label);
    EXPECT_EQ(info.tags_size(), 32);
  }
}

// A power cut (here a kill) while a session records: the next start enters the
// recording in the index as a stop would have, its statistics from its records.
TEST_F(TelemetryLogEndToEndTest, ARecordingCutOffIsListedAfterARestart) {
  start();
  const auto started = start_session("trip", {});
  ASSERT_TRUE(started.success()) << started.message();
  const std::string cut = started.session_id();
  // At least three records must be counted before the kill, so that the restart has something to
  // recover and the lower bound checked below holds.
  ASSERT_TRUE(test::eventually([&] { return status().sample_count() >= 3; }));
  server_->kill();
  // The write the power cut interrupted, and an earlier charging session cut off the same way.
  std::ofstream(telemetry_dir() / (cut + ".tlm"), std::ios::app) << std::string(40, 'x');
  // Both flags are set on A's records: with no index entry for A, the records are what tells the
  // server that this was a charging session.
  constexpr std::uint8_t kCharging = telemetry::kFlagVehicle | telemetry::kFlagCharging;
  scratch_.write("telemetry/" + kA + ".tlm",
                 records({{.timestamp_ms = 1'704'067'200'100, .soc_percent = 60, .power_kw = 11, .flags = kCharging},
                          {.timestamp_ms = 1'704'067'200'200, .soc_percent = 61, .power_kw = 11, .flags = kCharging}}) +
                     "part");

  start({{"VANTREL_LOG", "warn"}, {"NO_COLOR", "1"}});
  const auto sessions = list(0, 0);
  ASSERT_EQ(sessions.total_count(), 2);
  const auto& recent = sessions.sessions(0);
  EXPECT_EQ(recent.session_id(), cut);
  EXPECT_EQ(recent.label(), "");  // no vehicle data: its kind cannot be known
  EXPECT_GE(recent.sample_count(), 3);
  // The size is a whole number of records again: the 40 stray bytes were cut from the file itself,
  // not merely skipped on reading.
  EXPECT_EQ(fs::file_size(telemetry_dir() / (cut + ".tlm")), static_cast<std::uint64_t>(recent.sample_count()) * 96);
  EXPECT_GE(recent.end_unix_ms(), recent.start_unix_ms());

  const auto& charging = sessions.sessions(1);
  EXPECT_EQ(charging.session_id(), kA);
  EXPECT_EQ(charging.label(), "Charging");
  EXPECT_TRUE(charging.is_charging_session());
  // The start comes from the id, midnight, and not from the first record, which is 100 ms later.
  // The end is the last record's timestamp.
  EXPECT_EQ(charging.start_unix_ms(), 1'704'067'200'000);
  EXPECT_EQ(charging.end_unix_ms(), 1'704'067'200'200);
  // Two whole records; the four bytes of "part" after them do not count.
  EXPECT_EQ(charging.sample_count(), 2);
  ::navigation::TlmSessionSummaryResponse summary_of_a;
  ASSERT_TRUE(summary(kA, summary_of_a).ok());
  EXPECT_EQ(summary_of_a.soc_first(), 60);
  EXPECT_EQ(summary_of_a.soc_last(), 61);
  // Two records at 11 kW: (11 + 11) * 0.0001 = 0.0022.
  EXPECT_NEAR(summary_of_a.power_integral(), 0.0022, 1e-9);

  for (const std::string& id : {cut, kA}) {
    EXPECT_NE(server_->out().find(" WARN vantrel::telemetry_logger: Telemetry session without an index entry entered "
                                  "as stopped session_id=" + id),
              std::string::npos)
        << server_->out();
  }
}

// Streams of a long recording whose clients take one record each hold a chunk
// of it each, not the whole file.
TEST_F(TelemetryLogEndToEndTest, StreamsOfALongRecordingHoldOneChunkEach) {
  // 32 MiB, or 349,525 whole records with 32 bytes over. Resizing an empty file gives it this
  // length without writing the zeros.
  constexpr std::uint64_t kLong = 32u << 20;
  std::error_code ec;
  fs::resize_file(scratch_.write("telemetry/" + kA + ".tlm", ""), kLong, ec);  // sparse: records of zeros
  ASSERT_FALSE(ec) << ec.message();
  // And a short one, a few chunks long, streamed whole.
  std::vector<telemetry::SessionRecord> several(2 * 682 + 5);
  // Numbered timestamps make a record that is lost, repeated or out of order at a chunk's edge
  // show up at its position. 682 records take 65,472 bytes, just under 64 KiB; the list is twice
  // that and 5 more, 1369 in all.
  for (std::size_t i = 0; i < several.size(); ++i) several[i].timestamp_ms = static_cast<std::int64_t>(i);
  scratch_.write("telemetry/" + kB + ".tlm", records(several) + "tail");
  start();

  std::vector<::navigation::TlmRecord> streamed;
  ASSERT_TRUE(stream(kB, streamed).ok());
  ASSERT_EQ(streamed.size(), several.size());
  for (std::size_t i = 0; i < streamed.size(); ++i) ASSERT_EQ(streamed[i].timestamp_ms(), static_cast<std::int64_t>(i));

  // Measured after the short stream, so that the connection and what a first stream allocates are
  // already part of the base.
  const std::optional<std::uint64_t> before = server_->resident_bytes();
  ASSERT_TRUE(before) << "the server's resident memory cannot be read";
  constexpr int kStreams = 20;
  // Declared before the readers, and so destroyed after them, because a context must outlive its
  // call. They are held by pointer since a ClientContext can be neither copied nor moved.
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<::navigation::TlmRecord>>> readers;
  ::navigation::TlmSessionIdRequest request;
  request.set_session_id(kA);
  for (int i = 0; i < kStreams; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    readers.push_back(stub_->StreamSessionData(contexts.back().get(), request));
    ::navigation::TlmRecord record;
    // One record read shows that the server has opened the file and is sending. The client then
    // stops reading, so each stream stays open with nearly all of its file ahead of it.
    ASSERT_TRUE(readers.back()->Read(&record));
  }
  // Taken while all 20 streams are still open; after the cancel there would be nothing left to
  // measure. The growth allowed is a quarter of the files' total: 20 * 32 MiB / 4 = 160 MiB.
  const std::optional<std::uint64_t> after = server_->resident_bytes();
  // Finish waits for the end of a call, and these have most of their records unread, so they are
  // cancelled first. The resulting status is of no interest.
  for (auto& context : contexts) context->TryCancel();
  for (auto& reader : readers) (void)reader->Finish();
  // Checked only after the streams are closed, so that a failed measurement does not leave the
  // test with calls still open.
  ASSERT_TRUE(after) << "the server's resident memory cannot be read";
  // The whole file each would be 640 MiB; a chunk and a channel each, some 30 MiB
  // here (sanitizer overhead included).
  EXPECT_LT(*after, *before + kStreams * kLong / 4) << "resident before " << *before << ", after " << *after;
}

// A stop prunes above the budget; the session just stopped is the newest entry
// and goes last.
TEST_F(TelemetryLogEndToEndTest, AStopPrunesAboveTheBudget) {
  write_index({kA});
  // 960 zero bytes are ten records, the sample count that write_index enters for A.
  scratch_.write("telemetry/" + kA + ".tlm", std::string(960, '\0'));
  std::error_code ec;
  // The filler alone is one byte above the threshold and is no session, so removing sessions can
  // never bring the directory under it. Pruning therefore goes on until the index is empty, and
  // the order of removal can be seen.
  fs::resize_file(scratch_.write("telemetry/filler.bin", ""), telemetry::kPruneThresholdBytes + 1, ec);
  if (ec) GTEST_SKIP() << "no sparse file of 162 GiB here: " << ec.message();
  start({{"VANTREL_LOG", "vantrel::telemetry_logger=info"}, {"NO_COLOR", "1"}});
  const auto started = start_session("t", {});
  ASSERT_TRUE(started.success());
  ASSERT_TRUE(stop_session().success());
  // Even the session just stopped is gone, although its stop reported success.
  EXPECT_EQ(list(0, 0).total_count(), 0);
  EXPECT_FALSE(fs::exists(telemetry_dir() / (kA + ".tlm")));
  EXPECT_FALSE(fs::exists(telemetry_dir() / (started.session_id() + ".tlm")));
  const std::string out = server_->out();
  const auto first = out.find("Pruned oldest telemetry session (storage budget) session_id=" + kA);
  const auto second = out.find("Pruned oldest telemetry session (storage budget) session_id=" + started.session_id());
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_NE(second, std::string::npos) << out;
  // The positions in the log give the order of removal: A, the oldest, before the session just
  // stopped.
  EXPECT_LT(first, second);
}

TEST_F(TelemetryLogEndToEndTest, ALoggerThatCannotBeCreatedEndsTheProcess) {
  // A directory in the place of the index file: the path exists but cannot be read as a file,
  // which makes the logger's creation fail.
  fs::create_directories(telemetry_dir() / "sessions.json");
  // Built directly rather than through start(), which would wait for a listening line that must
  // not come here.
  ServerProcess process(scratch_.path(), {"--bind-address", fmt::format("127.0.0.1:{}", test::free_port())},
                        {{"NO_COLOR", "1"}});
  // The process has to end by itself with code 1 instead of serving without a telemetry log.
  EXPECT_EQ(process.wait_exit(), 1);
  const auto lines = test::lines_of(process.out());
  // The GPS service's mode line (an earlier step), then the error and nothing more.
  ASSERT_EQ(lines.size(), 2u) << process.out();
  EXPECT_TRUE(lines[0].starts_with("GPS Service: ")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" ERROR vantrel: Failed to initialise telemetry logger: read sessions.json"))
      << lines[1];
}

}  // namespace
}  // namespace vantrel
