/*
 * Builds the list of data-folder files a command touches and passes it, with the data folder's
 * path, to files::secure_own_folder, which checks the folder and opens it. Both public functions
 * go through the private secure helper, and refusals are turned into their display text.
 * secure_data_folder asks for a missing folder to be created and treats an empty result as an
 * error. secure_existing_data_folder returns a missing folder as an empty optional.
 */
#include "cli/agent_paths.hpp"

#include <errno.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/log_target.hpp"
#include "db/database.hpp"
#include "util/os_error.hpp"
#include "util/trusted_path.hpp"

namespace zyr::cli {
namespace {

std::vector<files::OwnFile> data_files(DataFiles uses) {
  std::vector<files::OwnFile> found;
  // Store and StoreAndPid take the database file plus one entry per companion suffix, all with
  // Closing::None. Pid skips all of them.
  if (uses != DataFiles::Pid) {
    const std::string store(kStoreFileName);
    found.push_back(files::OwnFile{store, files::Closing::None, files::Links::Refuse});
    for (const char* suffix : db::kCompanionSuffixes)
      found.push_back(files::OwnFile{store + suffix, files::Closing::None, files::Links::Refuse});
  }
  // Only the PID file is given Closing::Writable. Pid and StoreAndPid add it; Store does not.
  if (uses != DataFiles::Store)
    found.push_back(
        files::OwnFile{std::string(kPidFileName), files::Closing::Writable, files::Links::Refuse});
  return found;
}

std::expected<std::optional<files::CheckedFolder>, std::string> secure(DataFiles uses,
                                                                       files::Missing missing) {
  const std::vector<files::OwnFile> inside = data_files(uses);
  auto own = files::secure_own_folder(agent_data_dir().string(), files::Closing::All, kCliLogTarget, missing,
                                      inside);
  if (!own) return std::unexpected(own.error().display());
  return std::move(*own);
}

}  // namespace

std::filesystem::path agent_data_dir(const paths::EnvLookup& env) {
  // When no local data directory is reported, the result is the relative path "./zyr-agent", which
  // resolves against the working directory.
  return paths::data_local_dir(env).value_or(std::filesystem::path(".")) / "zyr-agent";
}

std::expected<files::CheckedFolder, std::string> secure_data_folder(DataFiles uses) {
  auto folder = secure(uses, files::Missing::Create);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Made when missing: only a name that is no folder leaves nothing here.
  if (!*folder)
    return std::unexpected(
        fmt::format("Failed to create folder {}: {}", agent_data_dir().string(), os_error_text(ENOTDIR)));
  return std::move(**folder);
}

std::expected<std::optional<files::CheckedFolder>, std::string> secure_existing_data_folder(DataFiles uses) {
  return secure(uses, files::Missing::Leave);
}

}  // namespace zyr::cli
