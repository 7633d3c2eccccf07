#include "grpc/server.hpp"

#include <chrono>
#include <climits>
#include <mutex>

#include <google/protobuf/stubs/logging.h>
#include <grpc/compression.h>
#include <grpc/support/log.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "grpc/dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "services/service_set.hpp"
#include "vantrel/common/log.hpp"

namespace vantrel::rpc {

namespace {

constexpr common::log::Logger log("vantrel::grpc");

void core_log_line(gpr_log_func_args* args) {
  // The core's lines describe transport events clients can cause at will (for
  // instance a refused compression); they are details, not errors of the service.
  log.debug("{}:{}: {}", args->file != nullptr ? args->file : "", args->line, args->message != nullptr ? args->message : "");
}

void protobuf_log_line(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO: log.debug("{}:{}: {}", file, line, message); break;
    case google::protobuf::LOGLEVEL_WARNING: log.warn("{}:{}: {}", file, line, message); break;
    default: log.error("{}:{}: {}", file, line, message); break;
  }
}

}  // namespace

void route_library_logs() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_function(core_log_line);
    google::protobuf::SetLogHandler(protobuf_log_line);
  });
}

common::Result<std::unique_ptr<Server>> Server::start(const ServerOptions& options, runtime::Runtime& runtime,
                                                      services::ServiceSet services) {
  route_library_logs();
  std::unique_ptr<Server> server(new Server());
  server->dispatcher_ = std::make_unique<Dispatcher>(runtime.executor(), std::move(services), options.operator_credential);

  grpc::ServerBuilder builder;
  builder.AddListeningPort(options.listen_address, grpc::InsecureServerCredentials(), &server->port_);
  builder.RegisterCallbackGenericService(server->dispatcher_.get());
  builder.SetMaxReceiveMessageSize(core_receive_limit_bytes);
  // A second server on a busy port must fail, not share it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  // Identity only: compressed requests are refused, responses never compressed.
  builder.AddChannelArgument(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
  builder.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_NONE);

  server->server_ = builder.BuildAndStart();
  if (!server->server_ || server->port_ == 0) {
    server->server_.reset();
    return common::fail(fmt::format("failed to bind {}", options.listen_address));
  }
  return server;
}

Server::~Server() { shutdown(); }

void Server::shutdown() {
  if (shut_down_ || !server_) return;
  shut_down_ = true;
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
}

void Server::wait() {
  if (server_) server_->Wait();
}

}  // namespace vantrel::rpc
