#pragma once
// The command line (long options only; no option reads the environment) and the
// listen address it names.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "vantrel/common/error.hpp"

namespace vantrel::host {

struct Args {
  std::string bind_address = "0.0.0.0:50051";
  std::optional<std::string> tile_server_url;
  std::optional<std::string> graph_file;
  std::optional<std::string> config_dir;
};

// The process ends with this status after the parser has printed its text:
// 0 after the help, 2 after a usage error.
struct ArgsExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// `argv` without the program name.
std::variant<Args, ArgsExit> parse_args(std::span<const std::string> argv);

// An IP literal with a port: "a.b.c.d:port" or "[v6]:port". Host names are refused.
struct SocketAddress {
  std::string text;  // canonical, e.g. "[::1]:80" for "[0::1]:80"
  bool unspecified = false;  // 0.0.0.0 or [::]: every interface
};
common::Result<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace vantrel::host
