// The operator credential: the token file, the bearer header, and the server-level
// check of every policy class against a real gRPC client on fake services that count
// what reached them.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "admin.grpc.pb.h"
#include "fixtures/scratch_dir.hpp"
#include "grpc/access_policy.hpp"
#include "grpc/method_table.hpp"
#include "grpc/operator_credential.hpp"
#include "grpc/server.hpp"
#include "navigation.grpc.pb.h"
#include "routing.grpc.pb.h"
#include "runtime/runtime.hpp"
#include "services/service_set.hpp"

namespace vantrel::rpc {
namespace {

namespace fs = std::filesystem;

// Takes the credential from a file on disk up to a served call. Plain tests first put token files
// and header values to `OperatorCredential` and hold the access rules against the method table.
// The fixture then starts a real server on a loopback port with two fakes behind it: a call goes
// from `call` through a stub to the server's check and, if let through, to a fake, which bumps its
// counter and answers. `start` must run before a stub is used, as it creates both. A counter that
// stays put shows that a refusal came before the service.
constexpr const char* kToken = "s3cret-Token_1";

TEST(OperatorCredential, TokenFileAndBearerHeader) {
  fixtures::ScratchDir scratch;
  struct FileCase {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string error_prefix;            // empty: accepted
  } files[] = {
      {"token with a final line feed", std::string(kToken) + "\n", ""},
      {"surrounding blanks", std::string("  ") + kToken + " \r\n", ""},
      {"missing file", std::nullopt, "Failed to read admin token file "},
      {"empty", "", "Admin token file "},
      {"only blanks", " \n\t", "Admin token file "},
      {"blank inside", "two words", "Admin token file "},
      {"not ASCII", "t\xc3\xa9", "Admin token file "},
  };
  for (const auto& c : files) {
    const fs::path path = scratch.path() / "token";
    // Each case reuses the same path, so the file of the case before has to go: "missing file"
    // writes nothing and would otherwise read the accepted content of "surrounding blanks".
    // Removing a file that is not there is no error, which covers the first round.
    fs::remove(path);
    if (c.content) scratch.write("token", *c.content);
    auto credential = OperatorCredential::from_file(path);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(credential) << c.name << ": " << credential.error().message();
      EXPECT_TRUE(credential->accepts(std::string("Bearer ") + kToken)) << c.name;
    } else {
      ASSERT_FALSE(credential) << c.name;
      // The path must follow the prefix directly, so the operator learns which file was meant. The
      // prefix also tells the two kinds of failure apart: a file that cannot be read, and one that
      // was read but holds no usable token.
      EXPECT_TRUE(credential.error().message().starts_with(c.error_prefix + path.string())) << credential.error().message();
      EXPECT_EQ(credential.error().message().find(kToken), std::string::npos);
    }
  }
  // A path that exists but is a directory has to fail too. Only the failure is checked, not its
  // wording.
  const fs::path dir = scratch.path() / "a-directory";
  fs::create_directories(dir);
  EXPECT_FALSE(OperatorCredential::from_file(dir));

  auto credential = OperatorCredential::from_token(kToken);
  ASSERT_TRUE(credential);
  const std::string token(kToken);
  // The scheme word matches in any letter case, but exactly one blank must follow it and the token
  // must match as a whole: one character more or one less is refused. `nullopt` stands for a call
  // without the header, the empty string for a header sent without a value.
  for (const auto& [value, accepted] : std::initializer_list<std::pair<std::optional<std::string>, bool>>{
           {"Bearer " + token, true},
           {"bearer " + token, true},
           {"BEARER " + token, true},
           {std::nullopt, false},
           {"", false},
           {token, false},
           {"Basic " + token, false},
           {"Bearer  " + token, false},
           {"Bearer " + token + "x", false},
           {"Bearer " + token.substr(0, token.size() - 1), false},
           {"Bearer", false},
       }) {
    EXPECT_EQ(credential->accepts(value), accepted) << value.value_or("<none>");
  }
}

// Looks each rule up twice, by its path in the method table and through `access_policy`. A
// mistyped path, or a second rule for the same path that gives another access, therefore fails
// here.
TEST(AccessPolicy, EveryRuleNamesAMethodAndItsField) {
  for (const AccessRule& rule : access_rules()) {
    const MethodEntry* method = find_method(rule.path);
    ASSERT_NE(method, nullptr) << rule.path;
    EXPECT_EQ(access_policy(rule.path).access, rule.policy.access);
    if (rule.policy.access == Access::OperatorWhenSet) {
      // The lookup goes by the field's name in the proto file and yields null if the request type
      // has no such field. The assertion has to stop the test there, before the type is read
      // through the pointer.
      const auto* field = method->request_type()->FindFieldByName(std::string(rule.policy.field));
      ASSERT_NE(field, nullptr) << rule.path;
      EXPECT_EQ(field->type(), google::protobuf::FieldDescriptor::TYPE_STRING) << rule.path;
    }
  }
  EXPECT_EQ(access_policy("/admin.AdminService/GetHealth").access, Access::Open);
  EXPECT_EQ(access_policy("/admin.AdminService/ListJobs").access, Access::Open);
  EXPECT_EQ(access_policy("/admin.AdminService/StartJob").access, Access::Operator);
  // This method and the next belong to one service but differ in policy: access is decided by the
  // full method path, not by the service.
  EXPECT_EQ(access_policy("/navigation.Esp32CommandService/StartHttpsOta").access, Access::Operator);
  EXPECT_EQ(access_policy("/navigation.Esp32CommandService/PreflightHttpsOta").access, Access::Open);
}

// ---- the server-level check ----

class CountingAdmin final : public services::AdminService {
public:
  // Atomic because the server's threads count while the test's thread reads.
  std::atomic<int> health_calls{0};
  std::atomic<int> start_calls{0};

  // Answers with "<authorization>|<x-probe>", each "none" if absent. "none|seen" thus shows that
  // the credential was taken out while the caller's other header came through, which an empty
  // metadata object could not show.
  Unary<::admin::GetHealthResponse> get_health(::admin::GetHealthRequest, Metadata metadata) override {
    ++health_calls;
    ::admin::GetHealthResponse response;
    response.set_healthy(true);
    // What reached the service of the caller's headers.
    response.set_message(std::string(metadata.get(kAuthorizationHeader).value_or("none")) + "|" +
                         std::string(metadata.get("x-probe").value_or("none")));
    co_return response;
  }

  Unary<::admin::StartJobResponse> start_job(::admin::StartJobRequest, Metadata metadata) override {
    ++start_calls;
    ::admin::StartJobResponse response;
    response.set_accepted(true);
    response.set_message(std::string(metadata.get(kAuthorizationHeader).value_or("none")));
    co_return response;
  }
};

class CountingRouting final : public services::RoutingService {
public:
  std::atomic<int> ev_calls{0};

  // Succeeds whatever the request says, so an UNAUTHENTICATED answer to an EV route in these tests
  // can only come from the server's check.
  Unary<::routing::CalculateEvRouteResponse> calculate_ev_route(::routing::CalculateEvRouteRequest, Metadata) override {
    ++ev_calls;
    ::routing::CalculateEvRouteResponse response;
    response.set_success(true);
    co_return response;
  }
};

class OperatorCheckTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { grpc_init(); }

  // Port 0 lets the system pick a free port, which `port()` then reports for the channel. The
  // fakes are shared with the service set rather than given away, so a test can still read their
  // counters once the set has moved into the server.
  void start(std::optional<OperatorCredential> credential) {
    services::ServiceSet services;
    services.admin = admin_;
    services.routing = routing_;
    auto started = Server::start({.listen_address = "127.0.0.1:0", .operator_credential = std::move(credential)},
                                 runtime_, std::move(services));
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    auto channel =
        grpc::CreateChannel(fmt::format("127.0.0.1:{}", server_->port()), grpc::InsecureChannelCredentials());
    admin_stub_ = ::admin::AdminService::NewStub(channel);
    routing_stub_ = ::routing::RoutingService::NewStub(channel);
  }

  // The server is null if `start` failed, hence the guard.
  void TearDown() override {
    if (server_) server_->shutdown();
  }

  struct Call {
    grpc::StatusCode code;
    std::string message;
  };

  // One call of each policy class, with `authorization` as its header (none: no header).
  template <class Request, class Response, class Stub>
  Call call(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
            const Request& request, const std::optional<std::string>& authorization, Response* response = nullptr) {
    // A client context serves one call only, so each call builds its own. The deadline turns a
    // call that hangs into an error status instead of a stuck test.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    if (authorization) context.AddMetadata(std::string(kAuthorizationHeader), *authorization);
    context.AddMetadata("x-probe", "seen");
    // The stub needs somewhere to write the response even if the caller does not want it.
    Response local;
    const grpc::Status status = (stub.*method)(&context, request, response != nullptr ? response : &local);
    return {status.error_code(), status.error_message()};
  }

  ::routing::CalculateEvRouteRequest ev_request(std::string config_dir) {
    ::routing::CalculateEvRouteRequest request;
    request.set_config_dir(std::move(config_dir));
    return request;
  }

  // Declared first and so destroyed last: the server that runs on it is gone by then.
  runtime::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<CountingAdmin> admin_ = std::make_shared<CountingAdmin>();
  std::shared_ptr<CountingRouting> routing_ = std::make_shared<CountingRouting>();
  std::unique_ptr<Server> server_;
  std::unique_ptr<::admin::AdminService::Stub> admin_stub_;
  std::unique_ptr<::routing::RoutingService::Stub> routing_stub_;
};

TEST_F(OperatorCheckTest, WithACredentialEachPolicyClassIsChecked) {
  start(OperatorCredential::from_token(kToken).value());
  using A = ::admin::AdminService::Stub;
  using R = ::routing::RoutingService::Stub;
  const std::string good = std::string("Bearer ") + kToken;
  // No header, a wrong token, and the right token without its scheme word.
  const std::optional<std::string> refused[] = {std::nullopt, "Bearer wrong", std::string(kToken)};

  // Open: any caller; the service never sees the authorization header.
  ::admin::GetHealthResponse health;
  ASSERT_EQ(call(*admin_stub_, &A::GetHealth, ::admin::GetHealthRequest(), std::nullopt, &health).code,
            grpc::StatusCode::OK);
  EXPECT_EQ(health.message(), "none|seen");
  ASSERT_EQ(call(*admin_stub_, &A::GetHealth, ::admin::GetHealthRequest(), "Bearer wrong", &health).code,
            grpc::StatusCode::OK);
  EXPECT_EQ(health.message(), "none|seen");

  // Operator: refused without the token, before the service.
  for (const auto& authorization : refused) {
    const Call c = call(*admin_stub_, &A::StartJob, ::admin::StartJobRequest(), authorization);
    EXPECT_EQ(c.code, grpc::StatusCode::UNAUTHENTICATED) << authorization.value_or("<none>");
    EXPECT_EQ(c.message, "Operator credential required (authorization: Bearer <token>)");
    // One of the refused values is the right token itself, so a message that echoed the header
    // would be caught here.
    EXPECT_EQ(c.message.find(kToken), std::string::npos);
  }
  EXPECT_EQ(admin_->start_calls.load(), 0);
  ::admin::StartJobResponse started;
  EXPECT_EQ(call(*admin_stub_, &A::StartJob, ::admin::StartJobRequest(), good, &started).code, grpc::StatusCode::OK);
  // Even an accepted credential stops at the server: the service sees no authorization header.
  EXPECT_EQ(started.message(), "none");
  EXPECT_EQ(admin_->start_calls.load(), 1);

  // Operator when the request names a configuration directory.
  EXPECT_EQ(call(*routing_stub_, &R::CalculateEvRoute, ev_request(""), std::nullopt).code, grpc::StatusCode::OK);
  for (const auto& authorization : refused) {
    EXPECT_EQ(call(*routing_stub_, &R::CalculateEvRoute, ev_request("cfg"), authorization).code,
              grpc::StatusCode::UNAUTHENTICATED)
        << authorization.value_or("<none>");
  }
  // The one call counted is the route with an empty directory, which passed without a token. The
  // three refused ones added nothing.
  EXPECT_EQ(routing_->ev_calls.load(), 1);
  EXPECT_EQ(call(*routing_stub_, &R::CalculateEvRoute, ev_request("cfg"), good).code, grpc::StatusCode::OK);
  EXPECT_EQ(routing_->ev_calls.load(), 2);
}

// With no credential set the header is not looked at: a job starts without one, and a route that
// names a directory passes with a token that matches nothing.
TEST_F(OperatorCheckTest, WithoutACredentialEveryMethodIsOpen) {
  start(std::nullopt);
  ::admin::StartJobResponse started;
  EXPECT_EQ(call(*admin_stub_, &::admin::AdminService::Stub::StartJob, ::admin::StartJobRequest(), std::nullopt,
                 &started)
                .code,
            grpc::StatusCode::OK);
  EXPECT_EQ(call(*routing_stub_, &::routing::RoutingService::Stub::CalculateEvRoute, ev_request("cfg"), "Bearer x")
                .code,
            grpc::StatusCode::OK);
  EXPECT_EQ(admin_->start_calls.load(), 1);
  EXPECT_EQ(routing_->ev_calls.load(), 1);
}

}  // namespace
}  // namespace vantrel::rpc
