#pragma once
// The process's start-up: logging, the command line, every long-lived shared
// object and background task, the configuration and graph loads, the banner,
// and the server with its fourteen services. It either ends in a serving
// server or in the exit status the process must leave with (its message
// already written). Signals that come before it serves end the process at once.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "grpc/server.hpp"
#include "host/args.hpp"
#include "host/orderly_stop.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::host {

inline constexpr std::size_t kServiceLogCapacity = 4000;
inline constexpr const char* kAdminTokenFileVariable = "ADMIN_TOKEN_FILE";
inline constexpr const char* kOpenOperatorCallsWarning =
    "Warning: ADMIN_TOKEN_FILE is not set: admin calls, graph loads and bridge firmware updates are open to any "
    "caller";

struct Serving {
  std::unique_ptr<rpc::Server> server;
  // Takes the stop signals since just before the server bound its address.
  std::unique_ptr<OrderlyStop> stop;
};

// `argv` without the program name.
boost::asio::awaitable<std::variant<Serving, int>> run_startup(runtime::Runtime& runtime,
                                                               std::vector<std::string> argv);

// ---- the decisions of start-up, one by one ----

// VANTREL_EDGE_ONLY, trimmed, is exactly one of 1, on, ON, yes, YES, true, TRUE.
bool edge_only_from_env();
// --graph-file, else ROUTING_MANIFEST, else ROUTING_GRAPH_FILE: the first one
// present wins, even when empty.
std::optional<std::string> graph_input_from(const Args& args);
// The operator credential from the file ADMIN_TOKEN_FILE names; none when the variable
// is unset. A file that gives no token is an error.
common::Result<std::optional<rpc::OperatorCredential>> operator_credential_from_env();
// --tile-server-url, else TILE_SERVER_URL (empty is an upstream too).
std::optional<std::string> tile_upstream_from(const Args& args);

// The four banner lines.
std::vector<std::string> banner_lines(const SocketAddress& address, const std::optional<std::string>& tile_upstream,
                                      bool graph_loaded);
// The URL with the password of its user information replaced by "***".
std::string mask_url_password(std::string_view url);

}  // namespace vantrel::host
