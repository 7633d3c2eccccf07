// The dispatcher against a real gRPC client on 127.0.0.1: generated stubs for
// well-formed calls, a generic stub for hand-made bodies and odd paths, and fake
// services that record what reached them.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "admin.grpc.pb.h"
#include "fixtures/scratch_dir.hpp"
#include "grpc/server.hpp"
#include "grpc_test_support.hpp"
#include "navigation.grpc.pb.h"
#include "routing.grpc.pb.h"
#include "runtime/runtime.hpp"
#include "services/service_set.hpp"

namespace vantrel::rpc {
namespace {

using namespace test;

using namespace std::chrono_literals;

// The timer runs on the executor of the coroutine that awaits it, so a waiting fake suspends
// instead of holding one of the runtime's two worker threads. With use_awaitable an aborted wait
// comes out as an exception, so code after the co_await runs only when the time has passed.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// ---- fake services -------------------------------------------------------------------

class FakePing final : public services::PingService {
public:
  std::atomic<int> calls{0};

  // The request's message picks the outcome: "throw", "status" and "meta" are special, any other
  // text is echoed behind "Pong: ". The counter goes up before any of these branches, so `calls`
  // also counts operations that throw or fail, and a count of 0 proves that no request got this
  // far.
  Unary<::navigation::PingResponse> ping(::navigation::PingRequest request, Metadata metadata) override {
    ++calls;
    if (request.message() == "throw") throw std::runtime_error("fault inside the operation");
    // Both the percent sign and the é need percent-encoding in a gRPC status message, so this text
    // shows a missing, doubled or byte-wrong conversion on either side.
    if (request.message() == "status") co_return fail(StatusCode::NotFound, "100% gone é");
    ::navigation::PingResponse response;
    if (request.message() == "meta") {
      // The "none" fallback keeps a header that was lost on the way apart from one that arrived
      // empty.
      response.set_message(std::string(metadata.get("x-probe").value_or("none")));
    } else {
      response.set_message("Pong: " + request.message());
    }
    // A fixed value, so that the raw tests can compare whole response frames; it appears there as
    // the closing bytes 10 07.
    response.set_timestamp(7);
    co_return response;
  }
};

class FakeRouting final : public services::RoutingService {
public:
  // Fails each decoded request with its own code and text. A test can thus tell a path that
  // reached this operation from an unknown path, which gives UNIMPLEMENTED with no message.
  Unary<::routing::LoadAreaResponse> load_area(::routing::LoadAreaRequest, Metadata) override {
    co_return fail(StatusCode::FailedPrecondition, "LoadArea is not available");
  }
};

// Session "long" is a search that runs until its call's cancellation token is raised.
class FakeRoutingRuntime final : public services::RoutingRuntimeService {
public:
  std::atomic<int> calls{0};
  // Written on a runtime worker and polled by the test thread, hence atomic. It tells the test
  // that the search is really in progress before the stop begins.
  std::atomic<bool> searching{false};

  Unary<::routing::CalculateRouteV2Response> calculate_route_v2(::routing::CalculateRouteV2Request request,
                                                                Metadata metadata) override {
    ++calls;
    if (request.session_id() == "long") {
      searching = true;
      // The token is polled about once a millisecond. The bound of 10,000 rounds lasts at least
      // ten seconds, longer than the five the stop test waits, so a cancellation that does not
      // arrive fails that test instead of hanging it for good.
      for (int i = 0; i < 10'000 && !metadata.cancellation().cancelled(); ++i) co_await sleep_for(1ms);
      co_return fail(StatusCode::Cancelled, "search cancelled");
    }
    ::routing::CalculateRouteV2Response response;
    response.set_success(true);
    // Calling the mutable accessor is enough to mark the submessage as present, though none of its
    // fields is set.
    response.mutable_summary();
    co_return response;
  }
};

// A plan of session "slow" is stored only once the test sets `release`.
class FakeNavigationSession final : public services::NavigationSessionService {
public:
  // Set by the operation once it is inside and read by the test, while `release` goes the other
  // way. Together they let the test hold a change open across the stop.
  std::atomic<bool> slow_inside{false};
  std::atomic<bool> release{false};

  Unary<::routing::SetRoutePlanResponse> set_route_plan(::routing::SetRoutePlanRequest request, Metadata) override {
    if (request.plan().session_id() == "slow") {
      slow_inside = true;
      // This loop watches only `release` and ignores its metadata, so raising the call's
      // cancellation token does not shorten it. That makes it a change which is already under way
      // and must be waited for.
      for (int i = 0; i < 10'000 && !release; ++i) co_await sleep_for(1ms);
    }
    // Taken after the last co_await on purpose: a coroutine may resume on another worker thread,
    // and a std::mutex has to be unlocked by the thread that locked it. Keep suspension points out
    // of the locked part.
    std::lock_guard lock(mutex_);
    plan_ = request.plan();
    ::routing::SetRoutePlanResponse response;
    response.set_success(true);
    co_return response;
  }

  // When no plan is stored, or the stored one belongs to another session, the response stays at
  // its defaults and serialises to zero bytes. EmptyFramesAndUnknownFieldsDecode relies on that.
  Unary<::routing::GetRoutePlanResponse> get_route_plan(::routing::GetRoutePlanRequest request, Metadata) override {
    ::routing::GetRoutePlanResponse response;
    std::lock_guard lock(mutex_);
    if (plan_ && plan_->session_id() == request.session_id()) {
      response.set_found(true);
      *response.mutable_plan() = *plan_;
    }
    co_return response;
  }

private:
  std::mutex mutex_;
  // One slot for all sessions: a later SetRoutePlan replaces the plan whatever its session, and
  // nothing clears it within a test.
  std::optional<::routing::RoutePlan> plan_;
};

class FakeAdmin final : public services::AdminService {
public:
  Unary<::admin::UploadGraphArtifactResponse> upload_graph_artifact(::admin::UploadGraphArtifactRequest request,
                                                                    Metadata) override {
    ::admin::UploadGraphArtifactResponse response;
    response.set_success(true);
    // Reports the size of the decoded data rather than of the message, so the client can check
    // that the whole payload arrived without getting it back.
    response.set_message(std::to_string(request.file_data().size()));
    co_return response;
  }
};

// GetTile answers only once `x` calls are inside it at the same time, so calls
// that the dispatcher ran one after the other would never finish.
class FakeTile final : public services::TileService {
public:
  // Counts entries and is not lowered when a call leaves. With x = 2 the first call sees 1 and
  // waits, the second raises it to 2, and the first still reads 2 when it wakes, even if the
  // second has already answered.
  std::atomic<int> inside{0};

  Unary<::navigation::GetTileResponse> get_tile(::navigation::GetTileRequest request, Metadata) override {
    ++inside;
    for (int i = 0; i < 10'000 && inside.load() < request.x(); ++i) co_await sleep_for(1ms);
    ::navigation::GetTileResponse response;
    // The count is compared again because the loop can also end by running out of rounds; in that
    // case `found` is false and the caller's expectation fails.
    response.set_found(inside.load() >= request.x());
    co_return response;
  }
};

// StreamGps; the request's interval picks what the stream does.
class FakeGps final : public services::GpsService {
public:
  // The values travel as the double update_interval_seconds and are cast back to int, so they have
  // to be whole numbers that a double holds exactly.
  enum Mode { ThreeItems = 1, TwoItemsThenStatus = 2, StatusFirst = 3, Endless = 4 };

  std::atomic<int> endless_started{0};
  // A promise can be fulfilled once and gives out one future, so a test may start one Endless
  // stream and ask for the future one time. A second stream would throw from StopSignal's
  // destructor and end the program.
  std::promise<void> endless_stopped;

  // A failure can leave here in two ways: as the result of the call itself, before any stream
  // exists (StatusFirst), or as the last status of a producer that has already sent items
  // (TwoItemsThenStatus). The dispatcher has to turn both into the status of the call.
  Streaming<::navigation::GpsUpdate> stream_gps(::navigation::StreamGpsRequest request, Metadata) override {
    const int mode = static_cast<int>(request.update_interval_seconds());
    if (mode == StatusFirst) co_return fail(StatusCode::FailedPrecondition, "no GPS");
    // The producer is handed out of this coroutine, so it captures `mode` by value instead of
    // referring to locals that end here. It also holds a plain `this`, so the fake must outlive
    // its streams; the fixture's shared pointer helps to keep it alive.
    co_return ServerStream<::navigation::GpsUpdate>{
        4, [this, mode](StreamSink<::navigation::GpsUpdate> sink) -> boost::asio::awaitable<Status> {
          if (mode == Endless) co_return co_await endless(sink);
          const int count = mode == ThreeItems ? 3 : 2;
          for (int i = 0; i < count; ++i) {
            ::navigation::GpsUpdate update;
            // The empty submessage is still written, as 0a 00. The first item has speed 0, which
            // proto3 leaves out, so those two bytes are its entire frame.
            update.mutable_position();  // present even at 0, 0
            update.set_speed_kmh(i);
            // A false result means that nobody takes items any more, so the producer ends early
            // and quietly.
            if (!co_await sink.send(update)) co_return Status::ok();
          }
          co_return mode == ThreeItems ? Status::ok() : Status::not_found("gone");
        }};
  }

private:
  // Reports the end from a destructor so that every way out counts: the return after a failed
  // send, the exception from a cancelled sleep, and the destruction of a suspended coroutine.
  struct StopSignal {
    std::promise<void>& promise;
    ~StopSignal() { promise.set_value(); }
  };

  // The sink is taken by reference, which holds because the producer lambda awaits this coroutine
  // in full and its own sink parameter lives until then.
  boost::asio::awaitable<Status> endless(StreamSink<::navigation::GpsUpdate>& sink) {
    StopSignal signal{endless_stopped};
    ++endless_started;
    // Speeds 0, 1 and 2 go out about a millisecond apart; after speed 2 the one-hour sleep begins.
    // A test that has read three items therefore knows that the producer is in that sleep or about
    // to enter it.
    for (double speed = 0;; speed += 1) {
      ::navigation::GpsUpdate update;
      update.mutable_position()->set_latitude(1);
      update.set_speed_kmh(speed);
      if (!co_await sink.send(update)) co_return Status::ok();
      // After three items it waits far longer than the test: only cancelling the wait ends it.
      co_await sleep_for(speed < 2 ? std::chrono::milliseconds(1) : std::chrono::milliseconds(1h));
    }
  }
};

// ---- client side ------------------------------------------------------------------------

struct RawReply {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  std::vector<std::string> frames;
};

// One call with a hand-made body (none at all when `body` is empty), reading
// every response frame.
RawReply raw_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                  const std::optional<std::string>& body) {
  // Each asynchronous operation is followed by one Next, so a single operation is pending at a
  // time and the tags need no checking. Starting a second one before taking the first result would
  // break that pairing.
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  grpc::CompletionQueue queue;
  void* tag = nullptr;
  bool ok = false;
  auto call = stub.PrepareCall(&context, path, &queue);
  call->StartCall(reinterpret_cast<void*>(1));
  queue.Next(&tag, &ok);
  // nullopt and an empty string are different requests: the first half-closes the call without any
  // message, the second sends one frame of length zero.
  if (body) {
    grpc::Slice slice(*body);
    grpc::ByteBuffer buffer(&slice, 1);
    call->Write(buffer, reinterpret_cast<void*>(2));
    queue.Next(&tag, &ok);
  }
  call->WritesDone(reinterpret_cast<void*>(3));
  queue.Next(&tag, &ok);
  RawReply reply;
  for (;;) {
    grpc::ByteBuffer frame;
    call->Read(&frame, reinterpret_cast<void*>(4));
    queue.Next(&tag, &ok);
    // A failed read marks the end of the responses, for a finished call as well as a refused one;
    // the reason comes from Finish afterwards.
    if (!ok) break;
    reply.frames.push_back(flatten(frame));
  }
  grpc::Status status;
  call->Finish(&status, reinterpret_cast<void*>(5));
  queue.Next(&tag, &ok);
  // A completion queue has to be shut down and then drained until Next returns false before it may
  // be destroyed.
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
  reply.code = status.error_code();
  reply.message = status.error_message();
  return reply;
}

// GoogleTest builds a new fixture for each test, so counters, flags, the stored plan and the
// server all start fresh. The fakes are kept as shared pointers of their concrete types, which
// lets a test look into the same objects that the server calls.
class DispatcherTest : public ::testing::Test {
protected:
  // The library stays initialised for the whole test program: its shutdown,
  // when the last server or channel goes, can take seconds.
  static void SetUpTestSuite() { grpc_init(); }

  void SetUp() override {
    services::ServiceSet services;
    services.ping = ping_;
    services.routing = routing_;
    services.routing_runtime = runtime_service_;
    services.navigation_session = session_;
    services.admin = admin_;
    services.tile = tile_;
    services.gps = gps_;
    // Port 0 lets the system choose a free port, so test programs can run side by side; the chosen
    // one is read back through port() for the channel.
    auto started = Server::start({.listen_address = "127.0.0.1:0"}, runtime_, std::move(services));
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    channel_ = grpc::CreateChannel(fmt::format("127.0.0.1:{}", server_->port()), grpc::InsecureChannelCredentials());
  }

  void TearDown() override {
    // The pointer is still null when SetUp failed before the server was stored, and TearDown runs
    // in that case too.
    if (server_) server_->shutdown();
  }

  RawReply raw(const std::string& path, const std::optional<std::string>& body) { return raw_call(channel_, path, body); }

  // Declared before the server and so destroyed after it, since members go in reverse order and
  // the server runs on this runtime. Two workers are also enough for a fake that stays busy not to
  // stop every other call.
  runtime::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<FakePing> ping_ = std::make_shared<FakePing>();
  std::shared_ptr<FakeRouting> routing_ = std::make_shared<FakeRouting>();
  std::shared_ptr<FakeRoutingRuntime> runtime_service_ = std::make_shared<FakeRoutingRuntime>();
  std::shared_ptr<FakeNavigationSession> session_ = std::make_shared<FakeNavigationSession>();
  std::shared_ptr<FakeAdmin> admin_ = std::make_shared<FakeAdmin>();
  std::shared_ptr<FakeTile> tile_ = std::make_shared<FakeTile>();
  std::shared_ptr<FakeGps> gps_ = std::make_shared<FakeGps>();
  std::unique_ptr<Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// ---- paths and bodies -----------------------------------------------------------------------

TEST_F(DispatcherTest, PathsAreMatchedExactly) {
  struct Case {
    std::string path;
    grpc::StatusCode code;
    std::string message;
    std::vector<std::string> frames;
  };
  // 0a is field 1 with a length, 08 the eight bytes of "Pong: hi", and 10 07 is field 2 with the
  // fake's fixed timestamp.
  const std::string pong_hi = hex_bytes("0a 08") + "Pong: hi" + hex_bytes("10 07");
  // The second row shows that a query part is ignored when matching, while a change of case, a
  // closing slash or a further segment makes the path unknown.
  const std::vector<Case> cases = {
      {"/navigation.PingService/Ping", grpc::StatusCode::OK, "", {pong_hi}},
      {"/navigation.PingService/Ping?x=1", grpc::StatusCode::OK, "", {pong_hi}},
      {"/navigation.PingService/ping", grpc::StatusCode::UNIMPLEMENTED, "", {}},
      {"/navigation.PingService/Ping/", grpc::StatusCode::UNIMPLEMENTED, "", {}},
      {"/navigation.PingService/Ping/x", grpc::StatusCode::UNIMPLEMENTED, "", {}},
      {"/navigation.PingService/Nope", grpc::StatusCode::UNIMPLEMENTED, "", {}},
      {"/nope.Svc/X", grpc::StatusCode::UNIMPLEMENTED, "", {}},
      {"/", grpc::StatusCode::UNIMPLEMENTED, "", {}},
      {"/routing.RoutingService/loadArea", grpc::StatusCode::UNIMPLEMENTED, "", {}},
      {"/routing.RoutingService/LoadArea", grpc::StatusCode::FAILED_PRECONDITION, "LoadArea is not available", {}},
      // A service with no implementation registered yet.
      {"/navigation.TripMetersPersistenceService/GetTripMetersState", grpc::StatusCode::UNIMPLEMENTED, "", {}},
  };
  for (const auto& c : cases) {
    // 0a 02 68 69 is a PingRequest with the message "hi". The other paths get an empty body, which
    // is still sent as one frame, so none of these rows fails for want of a request.
    const std::string body = c.path.find("Ping") != std::string::npos ? hex_bytes("0a 02 68 69") : "";
    const RawReply reply = raw(c.path, body);
    EXPECT_EQ(reply.code, c.code) << c.path;
    EXPECT_EQ(reply.message, c.message) << c.path;
    EXPECT_EQ(reply.frames, c.frames) << c.path;
  }
  // Only the two rows that answer OK may reach the operation; the wrong spellings under
  // PingService must not.
  EXPECT_EQ(ping_->calls.load(), 2);
}

TEST_F(DispatcherTest, MalformedBodiesNeverReachTheOperation) {
  struct Case {
    std::string path;
    std::optional<std::string> body;
    grpc::StatusCode code;
    std::string message;  // a prefix for decode failures whose cause text is ours
  };
  // After the missing message come a varint (08) where field 1 is a string, the bytes ff fe that
  // are not UTF-8, the same bytes in field 3 of a nested message, and a fixed64 (09) with one byte
  // of its eight. The nested error names the inner field first and then the one that holds it.
  const std::vector<Case> cases = {
      {"/navigation.PingService/Ping", std::nullopt, grpc::StatusCode::INTERNAL, "Missing request message."},
      {"/navigation.PingService/Ping", hex_bytes("08 05"), grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: PingRequest.message: "},
      {"/navigation.PingService/Ping", hex_bytes("0a 02 ff fe"), grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: PingRequest.message: invalid string value: data is not UTF-8 encoded"},
      {"/routing.RoutingRuntimeService/CalculateRouteV2", hex_bytes("12 04 1a 02 ff fe"), grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: RouteWaypoint.label: CalculateRouteV2Request.waypoints: invalid string value: "
       "data is not UTF-8 encoded"},
      {"/routing.RoutingService/LoadArea", hex_bytes("09 00"), grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: LoadAreaRequest.min_longitude: "},
  };
  for (const auto& c : cases) {
    const RawReply reply = raw(c.path, c.body);
    EXPECT_EQ(reply.code, c.code) << c.message;
    // Compared as a prefix because some rows stop before the cause; the UTF-8 rows spell it out
    // and so pin it as well.
    EXPECT_TRUE(reply.message.starts_with(c.message)) << reply.message;
    EXPECT_TRUE(reply.frames.empty());
  }
  EXPECT_EQ(ping_->calls.load(), 0);
  EXPECT_EQ(runtime_service_->calls.load(), 0);
}

TEST_F(DispatcherTest, EmptyFramesAndUnknownFieldsDecode) {
  RawReply reply = raw("/navigation.PingService/Ping", "");
  ASSERT_EQ(reply.code, grpc::StatusCode::OK);
  // An empty body decodes to an empty message, and the reply holds the six bytes of "Pong: " with
  // its closing space, hence 0a 06.
  EXPECT_EQ(reply.frames, std::vector<std::string>{hex_bytes("0a 06") + "Pong: " + hex_bytes("10 07")});

  // 10 05 is field 2 as a varint, placed ahead of the message to show that decoding skips it and
  // goes on to read "hi".
  reply = raw("/navigation.PingService/Ping", hex_bytes("10 05 0a 02 68 69"));
  ASSERT_EQ(reply.code, grpc::StatusCode::OK);
  EXPECT_EQ(reply.frames, std::vector<std::string>{hex_bytes("0a 08") + "Pong: hi" + hex_bytes("10 07")});

  // A stored plan does not carry the unknown field it arrived with.
  reply = raw("/routing.NavigationSessionService/SetRoutePlan", hex_bytes("0a 08 0a 01 73 2a 01 70 48 01"));
  ASSERT_EQ(reply.code, grpc::StatusCode::OK);
  reply = raw("/routing.NavigationSessionService/GetRoutePlan", hex_bytes("0a 01 73"));
  ASSERT_EQ(reply.code, grpc::StatusCode::OK);
  // The plan arrived with eight bytes and returns with six: 48 01, field 9, is gone, while session
  // "s" (0a 01 73) and field 5 (2a 01 70) remain. The leading 08 01 is `found`.
  EXPECT_EQ(reply.frames, std::vector<std::string>{hex_bytes("08 01 12 06 0a 01 73 2a 01 70")});

  // Nothing to send is still one zero-length frame.
  reply = raw("/routing.NavigationSessionService/GetRoutePlan", hex_bytes("0a 04 6e 6f 70 65"));
  ASSERT_EQ(reply.code, grpc::StatusCode::OK);
  // A vector with one empty string, not an empty vector: the client must receive a message even
  // though it has no bytes.
  EXPECT_EQ(reply.frames, std::vector<std::string>{""});
}

TEST_F(DispatcherTest, RequestSizeLimit) {
  // Five bytes go to the field: one for the key and four for the length, which holds for data of
  // 2,097,152 to 268,435,455 bytes. A total of 4,194,304 gives 4,194,299 bytes of data. The check
  // on the serialised size catches a total outside that range.
  auto upload_of_size = [](std::size_t total) {
    ::admin::UploadGraphArtifactRequest request;
    request.set_file_data(std::string(total - 5, 'g'));  // key and a four-byte length
    std::string bytes = request.SerializeAsString();
    EXPECT_EQ(bytes.size(), total);
    return bytes;
  };
  const std::string path = "/admin.AdminService/UploadGraphArtifact";

  RawReply reply = raw(path, upload_of_size(4'194'304));
  EXPECT_EQ(reply.code, grpc::StatusCode::OK);
  ASSERT_EQ(reply.frames.size(), 1u);
  ::admin::UploadGraphArtifactResponse response;
  ASSERT_TRUE(response.ParseFromString(reply.frames[0]));
  EXPECT_EQ(response.message(), "4194299");

  // One byte over the limit. The dispatcher's own text names both sizes, so this frame got through
  // the core and was refused afterwards.
  reply = raw(path, upload_of_size(4'194'305));
  EXPECT_EQ(reply.code, grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(reply.message, "Error, message length too large: found 4194305 bytes, the limit is: 4194304 bytes");

  // Above the core's cap the core refuses the frame itself: the cap is bounded.
  reply = raw(path, upload_of_size(9 * 1024 * 1024));
  // The different code shows which layer refused the frame: OUT_OF_RANGE comes with the
  // dispatcher's message, RESOURCE_EXHAUSTED from the core.
  EXPECT_EQ(reply.code, grpc::StatusCode::RESOURCE_EXHAUSTED);
}

// ---- typed client ---------------------------------------------------------------------------

TEST_F(DispatcherTest, GeneratedClientUnaryCalls) {
  // One stub serves all the calls, but a ClientContext is good for a single call, so each block
  // makes its own.
  auto stub = ::navigation::PingService::NewStub(channel_);
  ::navigation::PingRequest request;
  ::navigation::PingResponse response;

  {
    grpc::ClientContext context;
    request.set_message("abc");
    ASSERT_TRUE(stub->Ping(&context, request, &response).ok());
    EXPECT_EQ(response.message(), "Pong: abc");
    EXPECT_EQ(response.timestamp(), 7);
  }
  {
    grpc::ClientContext context;
    context.AddMetadata("x-probe", "seen");
    request.set_message("meta");
    ASSERT_TRUE(stub->Ping(&context, request, &response).ok());
    EXPECT_EQ(response.message(), "seen");
  }
  {
    // The operation's status arrives unchanged (percent-encoded on the wire and decoded by the client).
    grpc::ClientContext context;
    request.set_message("status");
    const grpc::Status status = stub->Ping(&context, request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "100% gone é");
  }
  {
    // An exception ends only its own call.
    grpc::ClientContext context;
    request.set_message("throw");
    const grpc::Status status = stub->Ping(&context, request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    // The client sees only a general text; what the exception said, "fault inside the operation",
    // stays on the server.
    EXPECT_EQ(status.error_message(), "internal error");
  }
  {
    grpc::ClientContext context;
    request.set_message("again");
    // The same channel and server still answer after the exception.
    ASSERT_TRUE(stub->Ping(&context, request, &response).ok());
    EXPECT_EQ(response.message(), "Pong: again");
  }
}

TEST_F(DispatcherTest, CompressedRequestsAreRefused) {
  auto stub = ::navigation::PingService::NewStub(channel_);
  grpc::ClientContext context;
  context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  ::navigation::PingRequest request;
  // A long run of one letter shrinks well under gzip. gRPC may send a message uncompressed when
  // compressing does not make it smaller, and then there would be nothing to refuse.
  request.set_message(std::string(1000, 'z'));
  ::navigation::PingResponse response;
  EXPECT_EQ(stub->Ping(&context, request, &response).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(ping_->calls.load(), 0);
}

TEST_F(DispatcherTest, CallsThatNeverSendTheirRequestAreBoundedAndTimedOut) {
  // A server of its own: three calls may wait for their request, for 300 ms.
  services::ServiceSet services;
  services.ping = ping_;
  auto started = Server::start(
      {.listen_address = "127.0.0.1:0", .request_wait = {.max_waiting = 3, .max_wait = 300ms}}, runtime_,
      std::move(services));
  ASSERT_TRUE(started) << started.error().message();
  auto channel = grpc::CreateChannel(fmt::format("127.0.0.1:{}", (*started)->port()), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue queue;
  // Contexts and calls are held until the end of the test because the operations on the queue
  // refer to them.
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::GenericClientAsyncReaderWriter>> calls;
  // Sized in advance, since Finish keeps the address of its element and a growing vector would
  // move them.
  std::vector<grpc::Status> statuses(4);
  for (std::size_t i = 0; i < 4; ++i) {
    auto& context = contexts.emplace_back(std::make_unique<grpc::ClientContext>());
    // Far beyond the 300 ms wait, so a call that ended by its own deadline would show as
    // DEADLINE_EXCEEDED and late, not as CANCELLED.
    context->set_deadline(std::chrono::system_clock::now() + 30s);
    auto& call = calls.emplace_back(stub.PrepareCall(context.get(), "/navigation.PingService/Ping", &queue));
    // Without a Write or WritesDone the server knows the method but has no request to decode, so
    // the call takes one of the three waiting places. The fourth starts about 150 ms after the
    // first, while all three are still inside their 300 ms.
    call->StartCall(reinterpret_cast<void*>(100 + i));  // headers only
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(queue.Next(&tag, &ok));
    // Give the server the call before the next one arrives.
    std::this_thread::sleep_for(50ms);
  }
  // All four are asked to finish before any result is taken. They complete in an order of their
  // own, so the loop below only counts four completions and the statuses are checked afterwards by
  // index.
  for (std::size_t i = 0; i < 4; ++i) calls[i]->Finish(&statuses[i], reinterpret_cast<void*>(200 + i));
  for (std::size_t i = 0; i < 4; ++i) {
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(queue.Next(&tag, &ok));
  }
  // The fourth is refused at once; the three that waited are cancelled after 300 ms, not at their deadline.
  EXPECT_EQ(statuses[3].error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(statuses[3].error_message(), "Too many calls are waiting to send their request");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(statuses[i].error_code(), grpc::StatusCode::CANCELLED) << i;
  EXPECT_EQ(ping_->calls.load(), 0);

  // Normal calls go on.
  auto ping = ::navigation::PingService::NewStub(channel);
  grpc::ClientContext context;
  ::navigation::PingRequest request;
  ::navigation::PingResponse response;
  // This call needs a waiting place too, so it also shows that the timed-out calls gave theirs
  // back.
  EXPECT_TRUE(ping->Ping(&context, request, &response).ok());
  queue.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue.Next(&tag, &ok)) {
  }
  (*started)->shutdown();
}

TEST_F(DispatcherTest, BusyPortFailsTheBind) {
  const std::string address = fmt::format("127.0.0.1:{}", server_->port());
  // The fixture's server still holds the port. The failure must come back as an error value with
  // the address and the system's reason, not as a server that listens nowhere.
  auto second = Server::start({.listen_address = address}, runtime_, services::ServiceSet{});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "failed to bind " + address + ": Address already in use");
}

// ---- streams ----------------------------------------------------------------------------------

TEST_F(DispatcherTest, StreamItemsInOrderThenOk) {
  // 09 is field 1 as a fixed64, followed by the eight bytes of the double that picks the mode.
  const RawReply reply = raw("/navigation.GpsService/StreamGps", hex_bytes("09") + double_bytes(FakeGps::ThreeItems));
  EXPECT_EQ(reply.code, grpc::StatusCode::OK);
  // 11 is field 2, the speed, again as a double. It is absent from the first frame because its
  // value there is 0, and the rising speeds show that the order was kept.
  const std::vector<std::string> expected = {
      hex_bytes("0a 00"),
      hex_bytes("0a 00 11") + double_bytes(1),
      hex_bytes("0a 00 11") + double_bytes(2),
  };
  EXPECT_EQ(reply.frames, expected);
}

TEST_F(DispatcherTest, StreamStatuses) {
  RawReply reply = raw("/navigation.GpsService/StreamGps", hex_bytes("09") + double_bytes(FakeGps::TwoItemsThenStatus));
  EXPECT_EQ(reply.code, grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(reply.message, "gone");
  // The items sent before the failure must still arrive; the status ends the stream without
  // discarding them.
  EXPECT_EQ(reply.frames.size(), 2u);

  reply = raw("/navigation.GpsService/StreamGps", hex_bytes("09") + double_bytes(FakeGps::StatusFirst));
  EXPECT_EQ(reply.code, grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(reply.message, "no GPS");
  EXPECT_TRUE(reply.frames.empty());
}

TEST_F(DispatcherTest, ClientLeavingStopsTheProducer) {
  auto gps = ::navigation::GpsService::NewStub(channel_);
  auto ping = ::navigation::PingService::NewStub(channel_);
  ::navigation::StreamGpsRequest request;
  request.set_update_interval_seconds(FakeGps::Endless);
  grpc::ClientContext context;
  auto reader = gps->StreamGps(&context, request);
  ::navigation::GpsUpdate update;
  // Reading exactly three items brings the producer to its one-hour sleep, so the cancel below has
  // to interrupt a wait and cannot rely on the next send to fail.
  for (double expected_speed : {0.0, 1.0, 2.0}) {
    ASSERT_TRUE(reader->Read(&update));
    EXPECT_EQ(update.speed_kmh(), expected_speed);
  }

  // Other calls are served while the stream runs.
  grpc::ClientContext ping_context;
  ::navigation::PingRequest ping_request;
  ::navigation::PingResponse ping_response;
  EXPECT_TRUE(ping->Ping(&ping_context, ping_request, &ping_response).ok());

  context.TryCancel();
  // The future becomes ready when the producer's coroutine is left, so this checks the server side
  // and not just the client's view of the cancelled call.
  EXPECT_EQ(gps_->endless_stopped.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(gps_->endless_started.load(), 1);
  // Items that were already on their way are read off first, since Finish is meant to follow the
  // last Read.
  while (reader->Read(&update)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

// ---- the stop ---------------------------------------------------------------------------------

// From the stop on, new calls are refused; a search and a stream in progress end at
// once; a change in progress is answered with its outcome once it is made, and
// the shutdown waits for it.
TEST_F(DispatcherTest, StoppingRefusesNewCallsAndAnswersChangesInProgress) {
  auto sessions = ::routing::NavigationSessionService::NewStub(channel_);
  auto runtime_service = ::routing::RoutingRuntimeService::NewStub(channel_);
  auto gps = ::navigation::GpsService::NewStub(channel_);
  auto ping = ::navigation::PingService::NewStub(channel_);

  // The generated stub blocks until the answer comes, so the change and the search each need a
  // thread. The future of std::async waits in its destructor, which means that after a failed
  // assertion the test ends only when these calls do; the bounded loops in the fakes limit that.
  auto change = std::async(std::launch::async, [&] {
    grpc::ClientContext context;
    ::routing::SetRoutePlanRequest request;
    request.mutable_plan()->set_session_id("slow");
    ::routing::SetRoutePlanResponse response;
    const grpc::Status status = sessions->SetRoutePlan(&context, request, &response);
    return std::pair{status.error_code(), response.success()};
  });
  auto search = std::async(std::launch::async, [&] {
    grpc::ClientContext context;
    ::routing::CalculateRouteV2Request request;
    request.set_session_id("long");
    ::routing::CalculateRouteV2Response response;
    return runtime_service->CalculateRouteV2(&context, request, &response).error_code();
  });
  grpc::ClientContext stream_context;
  ::navigation::StreamGpsRequest stream_request;
  stream_request.set_update_interval_seconds(FakeGps::Endless);
  auto stream = gps->StreamGps(&stream_context, stream_request);
  ::navigation::GpsUpdate update;
  ASSERT_TRUE(stream->Read(&update));
  // Both calls must be inside their operations before the stop. One that arrived later would be
  // refused as new, and the test would check something else.
  for (int i = 0; i < 5'000 && !(session_->slow_inside && runtime_service_->searching); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(session_->slow_inside && runtime_service_->searching);

  server_->stop_taking_calls();
  // The wait comes before get() so that a search which ignores the stop is reported as a failure
  // after five seconds.
  ASSERT_EQ(search.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(search.get(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(gps_->endless_stopped.get_future().wait_for(5s), std::future_status::ready);
  while (stream->Read(&update)) {
  }
  EXPECT_FALSE(stream->Finish().ok());
  grpc::ClientContext ping_context;
  ::navigation::PingResponse pong;
  const grpc::Status refused = ping->Ping(&ping_context, ::navigation::PingRequest(), &pong);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(refused.error_message(), "The service is stopping");
  // The refusal must come before the operation: the Ping above was the only one in this test.
  EXPECT_EQ(ping_->calls.load(), 0);

  // Run on its own thread because it blocks until the change is done or its ten-second limit is
  // reached. TearDown later calls shutdown on the same server again, so a repeated call has to be
  // accepted.
  auto shutdown = std::async(std::launch::async, [&] { server_->shutdown(std::chrono::steady_clock::now() + 10s); });
  EXPECT_EQ(shutdown.wait_for(200ms), std::future_status::timeout) << "the change is still being made";
  // Only now can the plan be stored. The client must then get OK and success although the stop
  // began long before, and the shutdown can return.
  session_->release = true;
  EXPECT_EQ(change.get(), std::pair(grpc::StatusCode::OK, true));
  EXPECT_EQ(shutdown.wait_for(10s), std::future_status::ready);
}

// ---- a second client implementation ------------------------------------------------------

TEST_F(DispatcherTest, PythonClientReadsTheSameWire) {
  // Tries the import with the same interpreter that runs the script, so a machine without the
  // module skips the test instead of failing it.
  if (std::system("/usr/bin/python3 -c 'import grpc' 2>/dev/null") != 0) GTEST_SKIP() << "python3-grpcio is not installed";
  // Named by the build: __FILE__ may be relative to wherever the compiler ran.
  const std::filesystem::path service_dir = VANTREL_SERVICE_SOURCE_DIR;
  fixtures::ScratchDir scratch;
  // The script gets the proto directory, the server's port and a scratch directory that exists
  // until the end of this test.
  const std::string command = fmt::format(
      "/usr/bin/python3 {} {} {} {}", (service_dir / "tests" / "grpc" / "grpc_python_client.py").string(),
      (service_dir / "proto").string(), server_->port(), scratch.path().string());
  // The script's checks reach this test only through its exit code; anything but 0 fails it.
  EXPECT_EQ(std::system(command.c_str()), 0);
}

// ---- concurrency ------------------------------------------------------------------------------

TEST_F(DispatcherTest, CallsOfOneMethodRunAtTheSameTime) {
  auto stub = ::navigation::TileService::NewStub(channel_);
  auto call = [&] {
    grpc::ClientContext context;
    ::navigation::GetTileRequest request;
    request.set_x(2);
    ::navigation::GetTileResponse response;
    EXPECT_TRUE(stub->GetTile(&context, request, &response).ok());
    return response.found();
  };
  // The explicit launch policy matters: a deferred call would run inside first.get(), before the
  // second had started, and wait for a partner that is not there.
  auto first = std::async(std::launch::async, call);
  auto second = std::async(std::launch::async, call);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
}

TEST_F(DispatcherTest, ManyCallsAtOnce) {
  auto stub = ::navigation::PingService::NewStub(channel_);
  std::atomic<int> ok_count{0};
  std::vector<std::jthread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        grpc::ClientContext context;
        ::navigation::PingRequest request;
        // Each message is unique, such as "3-17", so an answer delivered to the wrong call does
        // not count.
        request.set_message(fmt::format("{}-{}", t, i));
        ::navigation::PingResponse response;
        if (stub->Ping(&context, request, &response).ok() && response.message() == "Pong: " + request.message()) {
          ++ok_count;
        }
      }
    });
  }
  // Destroying the jthreads joins them, so the total is read only after all 8 × 25 = 200 calls
  // have ended.
  clients.clear();
  EXPECT_EQ(ok_count.load(), 200);
}

}  // namespace
}  // namespace vantrel::rpc
