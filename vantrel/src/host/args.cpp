/*
 * Turns the command line into either settings or a finished exit, and an address string into a
 * checked listen address. Neither step prints or ends the process: help and usage text travel back
 * in the exit value, and a bad address comes back as an error. The address default is only text
 * during parsing, so callers must still pass it through the second step before listening.
 */
#include "host/args.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "vantrel/common/unicode.hpp"

namespace vantrel::host {

std::variant<Args, ArgsExit> parse_args(std::span<const std::string> argv) {
  Args args;
  std::string tile_server_url;
  std::string graph_file;
  std::string config_dir;

  CLI::App app("Vantrel - gRPC server for navigation and routing", "vantrel");
  app.add_option("--bind-address", args.bind_address, "Server bind address (IP address and port)")
      ->type_name("BIND_ADDRESS")
      ->capture_default_str();
  auto* tile = app.add_option("--tile-server-url", tile_server_url,
                              "Dev-only optional upstream for legacy TileService gRPC (`TILE_SERVER_URL`). Vehicle Pi "
                              "omits this; use tile-server for maps")
                   ->type_name("TILE_SERVER_URL");
  auto* graph = app.add_option("--graph-file", graph_file,
                               "Path to a binary graph file (routing_graph.bin) for fast MappedGraph routing. When "
                               "provided, the graph is loaded at startup for high-performance routing with "
                               "bidirectional A*, profiles, and EV routing support")
                    ->type_name("GRAPH_FILE");
  auto* config = app.add_option("--config-dir", config_dir,
                                "Path to the config directory for vehicle/EV configs. Expected layout: "
                                "navigation.yaml, vehicles/<name>.yaml")
                     ->type_name("CONFIG_DIR");

  std::ostringstream out;
  std::ostringstream err;
  for (const auto& arg : argv) {
    // This runs before the parser sees anything, so one bad argument gives status 2 even when help
    // was also asked for.
    if (!common::is_valid_utf8(arg)) {
      err << "error: an argument is not valid UTF-8\n" << app.help();
      return ArgsExit{2, out.str(), err.str()};
    }
  }
  // CLI11 takes the arguments in reverse order.
  std::vector<std::string> reversed(argv.rbegin(), argv.rend());
  try {
    // A help request is itself a kind of parse error in CLI11, so its handler must come first or
    // help would end with status 2.
    app.parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    app.exit(e, out, err);
    return ArgsExit{0, out.str(), err.str()};
  } catch (const CLI::ParseError& e) {
    app.exit(e, out, err);
    err << app.help();
    return ArgsExit{2, out.str(), err.str()};
  }
  // The count separates an option left out from one given, so an omitted one stays empty and
  // callers can fall back to the environment.
  if (tile->count() > 0) args.tile_server_url = tile_server_url;
  if (graph->count() > 0) args.graph_file = graph_file;
  if (config->count() > 0) args.config_dir = config_dir;
  return args;
}

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits at most keep the sum at 99999 or below, so it cannot overflow; "00080" gives 80,
  // while "65536" fails the range check below.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

common::Result<SocketAddress> parse_socket_address(std::string_view text) {
  const auto invalid = [&] { return common::fail(fmt::format("invalid socket address syntax: {}", text)); };
  // The last colon splits off the port, since IPv6 has colons of its own: "[::1]:80" gives "[::1]"
  // and 80. An unbracketed "::1:80" leaves "::1", which the IPv4 branch refuses.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid();
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return invalid();
  std::string_view host = text.substr(0, colon);

  char buf[INET6_ADDRSTRLEN] = {};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string v6(host.substr(1, host.size() - 2));
    in6_addr addr{};
    if (::inet_pton(AF_INET6, v6.c_str(), &addr) != 1) return invalid();
    ::inet_ntop(AF_INET6, &addr, buf, sizeof buf);
    return SocketAddress{fmt::format("[{}]:{}", buf, *port), IN6_IS_ADDR_UNSPECIFIED(&addr)};
  }
  const std::string v4(host);
  in_addr addr{};
  if (::inet_pton(AF_INET, v4.c_str(), &addr) != 1) return invalid();
  ::inet_ntop(AF_INET, &addr, buf, sizeof buf);
  // The parsed address is in network byte order, so the constant is converted before comparing.
  return SocketAddress{fmt::format("{}:{}", buf, *port), addr.s_addr == htonl(INADDR_ANY)};
}

}  // namespace vantrel::host
