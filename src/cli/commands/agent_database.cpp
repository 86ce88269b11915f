#include "cli/commands/agent_database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "cli/agent_paths.hpp"
#include "db/database.hpp"
#include "util/os_error.hpp"

namespace zyr::cli {

std::expected<std::shared_ptr<const files::CheckedFolder>, std::string> open_data_folder() {
  if (auto folder = secure_data_folder(true); !folder) return std::unexpected(std::move(folder.error()));
  const std::string path = agent_data_dir().string();
  files::UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The walk accepts a link of this user's or root's at the name (another
  // user's cannot replace it); only such a link is followed.
  struct stat link {};
  if (!fd.is_open() && errno == ENOTDIR && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
      (link.st_uid == ::geteuid() || link.st_uid == 0))
    fd = files::UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.is_open()) return std::unexpected(fmt::format("Cannot check {}: {}", path, os_error_text(errno)));
  // What the name holds now must still be a folder of this user's or root's.
  auto info = files::stat_fd(fd.get());
  if (!info) return std::unexpected(fmt::format("Cannot check {}: {}", path, info.error().display()));
  if (info->st_uid != ::geteuid() && info->st_uid != 0)
    return std::unexpected(fmt::format("Refusing to use {}: it changed while it was checked", path));
  return std::make_shared<const files::CheckedFolder>(files::CheckedFolder{std::move(fd), path});
}

std::expected<db::Connection, CommandError> open_agent_database() {
  auto folder = open_data_folder();
  if (!folder) return std::unexpected(CommandError::message(folder.error()));
  auto connection = db::open_database(std::move(*folder), database_path().filename().string());
  if (!connection) return std::unexpected(CommandError::message(connection.error()));
  return std::move(*connection);
}

}  // namespace zyr::cli
