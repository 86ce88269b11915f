#include "cli/agent_paths.hpp"

namespace zyr::cli {

std::filesystem::path agent_data_dir(const paths::EnvLookup& env) {
  return paths::data_local_dir(env).value_or(std::filesystem::path(".")) / "zyr-agent";
}

std::filesystem::path database_path(const paths::EnvLookup& env) {
  return agent_data_dir(env) / "agent.db";
}

}  // namespace zyr::cli
