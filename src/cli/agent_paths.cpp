#include "cli/agent_paths.hpp"

#include "cli/log_target.hpp"
#include "util/trusted_path.hpp"

namespace zyr::cli {

std::filesystem::path agent_data_dir(const paths::EnvLookup& env) {
  return paths::data_local_dir(env).value_or(std::filesystem::path(".")) / "zyr-agent";
}

std::filesystem::path database_path(const paths::EnvLookup& env) {
  return agent_data_dir(env) / "agent.db";
}

std::expected<void, std::string> secure_data_folder(bool create) {
  const std::string folder = agent_data_dir().string();
  auto own = files::secure_own_folder(folder, files::Closing::All, kCliLogTarget,
                                      create ? files::Missing::Create : files::Missing::Leave);
  if (!own) return std::unexpected(own.error().display());
  return {};
}

}  // namespace zyr::cli
