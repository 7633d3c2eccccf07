#pragma once
// Runs the real server program for a test: its own working directory, every
// data directory inside it, a chosen environment, standard output and error
// captured to files; waits for an exit or for a line, and kills it by its id.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "free_port.hpp"
#include "test_files.hpp"

extern char** environ;

namespace vantrel::test {

class ServerProcess {
public:
  // Variables that name data directories or peers are pointed into `work_dir`
  // or switched off, so that runs never touch each other or the machine.
  static std::map<std::string, std::optional<std::string>> quiet_environment(const std::filesystem::path& work_dir) {
    return {
        {"TILE_CACHE_DIR", (work_dir / "tile_cache").string()},
        {"VANTREL_STATE_DIR", (work_dir / "state").string()},
        {"TELEMETRY_DIR", (work_dir / "telemetry").string()},
        {"ADMIN_DATA_DIR", (work_dir / "admin").string()},
        {"ESP32_UDP_ENABLED", "0"},
        {"ESP32_TCP_ADDR", "127.0.0.1:" + std::to_string(free_port())},
        {"GPSD_HOST", "127.0.0.1:" + std::to_string(free_port())},
        {"VANTREL_LOG", std::nullopt},
        {"NO_COLOR", std::nullopt},
        {"TILE_SERVER_URL", std::nullopt},
        {"ROUTING_MANIFEST", std::nullopt},
        {"ROUTING_GRAPH_FILE", std::nullopt},
        {"CHARGER_OVERLAY_MANIFEST", std::nullopt},
        {"CORE_SEARCH_MANIFEST", std::nullopt},
        {"CORE_SEARCH_DIR", std::nullopt},
        {"VANTREL_EDGE_ONLY", std::nullopt},
        {"NIVRA_UDP_NAV_ENABLED", std::nullopt},
        {"NIVRA_UDP_FAST_DEST", std::nullopt},
        {"NIVRA_UDP_ROUTE_DEST", std::nullopt},
        {"NIVRA_UDP_FAST_HZ", std::nullopt},
        {"NIVRA_UDP_ROUTE_HZ", std::nullopt},
    };
  }

  // `env` is laid over quiet_environment(work_dir); none removes a variable.
  ServerProcess(const std::filesystem::path& work_dir, const std::vector<std::string>& args,
                const std::map<std::string, std::optional<std::string>>& env = {})
      : out_path_(work_dir / "stdout.txt"), err_path_(work_dir / "stderr.txt") {
    std::map<std::string, std::optional<std::string>> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : quiet_environment(work_dir)) vars[k] = v;
    for (const auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : vars) {
      if (v) env_strings.push_back(k + "=" + *v);
    }
    std::vector<std::string> argv_strings{VANTREL_SERVER_BIN};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, work_dir.c_str());
    const int rc = ::posix_spawn(&pid_, VANTREL_SERVER_BIN, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start the server program");
  }

  ~ServerProcess() { kill(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The exit status, or none when it is still running after `timeout` (or was killed).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int raw = 0;
      const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }

  // Waits until standard output holds a line starting with `prefix`; false when
  // the process ends first or the time runs out.
  bool wait_for_stdout(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (const auto& line : lines_of(out())) {
        if (line.starts_with(prefix)) return true;
      }
      if (wait_exit(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void kill() {
    if (status_) return;
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    status_ = 128 + SIGKILL;
  }

  std::string out() const { return read_text(out_path_); }
  pid_t pid() const { return pid_; }
  // The memory the process holds now (VmRSS), in bytes; none when it cannot be read,
  // so that a test cannot take a failed reading for a small figure.
  std::optional<std::uint64_t> resident_bytes() const {
    for (const auto& line : lines_of(read_text("/proc/" + std::to_string(pid_) + "/status"))) {
      if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    }
    return std::nullopt;
  }
  std::string err() const { return read_text(err_path_); }

private:
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace vantrel::test
