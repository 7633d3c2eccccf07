#include "runtime/state_dir.hpp"

#include "vantrel/common/env.hpp"

namespace vantrel {

std::filesystem::path state_dir() {
  if (const auto value = common::env_text("VANTREL_STATE_DIR")) return std::filesystem::path(*value);
  return "vantrel-state";
}

}  // namespace vantrel
