#pragma once
// The program and arguments each admin job type runs. Nothing goes through a shell:
// parameters become single arguments.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/job_record.hpp"
#include "vantrel/common/error.hpp"

namespace vantrel::admin {

// A setting's value by variable name: none when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

inline constexpr const char* kDefaultImporterProgram = "osm-importer";
// The image a deployment installs when the request names none.
inline constexpr const char* kDefaultDeployImage = "vantrel:latest";

struct JobCommand {
  std::string program;  // looked up on PATH when it holds no "/"
  std::vector<std::string> arguments;
};

// The value under `key`, untrimmed, when present and not blank; else
// "Missing required parameter '{key}'".
common::Result<std::string> required_param(const JobParams& params, const std::string& key);

// The command of a job: "import_ev" and "import_osm" run the importer (OSM_IMPORTER_BIN),
// "deploy_vantrel" runs "bash" with DEPLOY_SCRIPT_PATH and the image. The environment is
// read through `env` on every call.
common::Result<JobCommand> build_job_command(std::string_view job_type, const JobParams& params, const EnvLookup& env);

}  // namespace vantrel::admin
