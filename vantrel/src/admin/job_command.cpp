/*
 * Maps a job type and its request parameters to a program and an argument list; starting the
 * program is left to the caller. Each branch checks its required input first and returns an error
 * at the first problem, so a command that comes back is complete. Required values go through
 * required_param, which refuses blanks, while other flags that are always passed get a default
 * from value_or. Settings come in through the env callback, so nothing here reads the process
 * environment directly.
 */
#include "admin/job_command.hpp"

#include <fmt/format.h>

#include "vantrel/common/unicode.hpp"

namespace vantrel::admin {

namespace {

// The value under `key` when the key is present (even empty), else `fallback`.
std::string value_or(const JobParams& params, const std::string& key, const char* fallback) {
  auto it = params.find(key);
  return it != params.end() ? it->second : std::string(fallback);
}

std::string importer_program(const EnvLookup& env) { return env("OSM_IMPORTER_BIN").value_or(kDefaultImporterProgram); }

}  // namespace

common::Result<std::string> required_param(const JobParams& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end() || common::is_blank(it->second))
    return common::fail(fmt::format("Missing required parameter '{}'", key));
  return it->second;
}

common::Result<JobCommand> build_job_command(std::string_view job_type, const JobParams& params, const EnvLookup& env) {
  if (job_type == "import_ev") {
    auto file = required_param(params, "gpx_file");
    if (!file) return common::fail(std::move(file.error()));
    return JobCommand{importer_program(env),
                      {"export-charging-overlay", "--config-dir", value_or(params, "config_dir", "config"), "--target",
                       value_or(params, "target", "production"), "--file", std::move(*file)}};
  }
  if (job_type == "import_osm") {
    auto file = required_param(params, "file");
    if (!file) return common::fail(std::move(file.error()));
    std::string target = value_or(params, "target", "production");
    // An absent target has already become "production", but one sent empty stays "" and is refused
    // here, because value_or falls back only on a missing key.
    if (target != "local" && target != "master" && target != "production") {
      return common::fail(fmt::format("Invalid target '{}'. Use local/master/production", target));
    }
    JobCommand command{importer_program(env),
                       {"import", "--file", std::move(*file), "--config-dir", value_or(params, "config_dir", "config"),
                        "--target", std::move(target)}};
    static constexpr std::pair<const char*, const char*> kOptional[] = {{"source_label", "--source-label"},
                                                                        {"region_label", "--region-label"},
                                                                        {"storage_mode", "--storage-mode"},
                                                                        {"boundary_mode", "--boundary-mode"},
                                                                        {"admin_levels", "--admin-levels"}};
    for (const auto& [key, flag] : kOptional) {
      auto it = params.find(key);
      // A blank value leaves out the flag as well, so no flag stands without its value:
      // region_label "eu" adds "--region-label" and "eu", while a blank storage_mode adds nothing.
      if (it == params.end() || common::is_blank(it->second)) continue;
      command.arguments.push_back(flag);
      command.arguments.push_back(it->second);
    }
    return command;
  }
  if (job_type == "deploy_vantrel") {
    auto script = env("DEPLOY_SCRIPT_PATH");
    if (!script) {
      return common::fail(
          "DEPLOY_SCRIPT_PATH is not set; vantrel is not deployed via Docker. Set it to your on-vehicle update script "
          "if you use this job.");
    }
    if (common::is_blank(*script)) return common::fail("DEPLOY_SCRIPT_PATH is empty");
    // The script path is the file bash reads, so it needs no execute bit; the image reaches the
    // script as its first argument, $1.
    return JobCommand{"bash", {std::move(*script), value_or(params, "registry_image", kDefaultDeployImage)}};
  }
  return common::fail(fmt::format("Unsupported job type '{}'", job_type));
}

}  // namespace vantrel::admin
