#include "grpc/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include <google/protobuf/stubs/logging.h>
#include <grpc/compression.h>
#include <grpc/support/log.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "grpc/dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "services/service_set.hpp"
#include "vantrel/common/env.hpp"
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

// Why an address cannot be bound, found by binding it once more the way the
// server does (address reuse on, port sharing off); none when it can be bound
// now or is not a numeric "host:port".
std::optional<std::string> bind_failure_cause(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(address.substr(0, colon));
  const std::string port_text(address.substr(colon + 1));
  char* end = nullptr;
  const unsigned long port = std::strtoul(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || port > 65535) return std::nullopt;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6.sin6_addr) != 1) return std::nullopt;
    length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) return std::nullopt;
    length = sizeof v4;
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string(std::strerror(errno));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  std::optional<std::string> cause;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) cause = std::strerror(errno);
  ::close(fd);
  return cause;
}

}  // namespace

common::Result<std::size_t> transport_memory_from_env() {
  const auto text = common::env_text(kTransportMemoryVariable);
  if (!text) return default_transport_memory_bytes;
  constexpr std::uint64_t kMaxMib = 1024 * 1024;  // 1 TiB: anything above is a typo
  const auto mib = common::parse_unsigned(*text);
  if (!mib || *mib == 0 || *mib > kMaxMib) {
    return common::fail(fmt::format("{} must be a whole number of MiB from 1 to {}, not '{}'", kTransportMemoryVariable,
                                    kMaxMib, common::log::clip(*text, 64)));
  }
  return static_cast<std::size_t>(*mib) * 1024 * 1024;
}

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
  server->dispatcher_ = std::make_unique<Dispatcher>(runtime.executor(), std::move(services), options.operator_credential,
                                                    options.request_wait);

  grpc::ServerBuilder builder;
  grpc::ResourceQuota quota("vantrel-transport");
  quota.Resize(options.transport_memory_bytes);
  builder.SetResourceQuota(quota);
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
    // gRPC does not say why; the operator needs to know (a busy port, a foreign address, a privileged port).
    if (const auto cause = bind_failure_cause(options.listen_address)) {
      return common::fail(fmt::format("failed to bind {}: {}", options.listen_address, *cause));
    }
    return common::fail(fmt::format("failed to bind {}", options.listen_address));
  }
  return server;
}

Server::~Server() { shutdown(); }

void Server::stop_taking_calls() {
  if (dispatcher_) dispatcher_->stop_taking_calls();
}

void Server::shutdown(std::chrono::steady_clock::time_point calls_deadline) {
  if (shut_down_ || !server_) return;
  shut_down_ = true;
  // The calls are waited for here, not by gRPC: its graceful shutdown also waits
  // for every client to close its connection, which an idle client may not do.
  dispatcher_->wait_for_calls(calls_deadline);
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
}

void Server::wait() {
  if (server_) server_->Wait();
}

}  // namespace vantrel::rpc
