#pragma once
// The store opened in-process as the agent opens it: in its folder, held open
// as a checked folder.

#include <fcntl.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "db/database.hpp"
#include "util/checked_folder.hpp"

namespace zyr::testing {

// `folder` held open (O_PATH), as the walk of the agent's folders leaves it.
inline std::shared_ptr<const files::CheckedFolder> checked_folder(const std::filesystem::path& folder) {
  files::UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.is_open()) throw std::system_error(errno, std::generic_category(), folder.string());
  return std::make_shared<const files::CheckedFolder>(files::CheckedFolder{std::move(fd), folder.string()});
}

// db::open_database on the file of `path` in its folder, made first when missing.
inline std::expected<db::Connection, std::string> open_database_at(const std::filesystem::path& path) {
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::filesystem::create_directories(folder);
  return db::open_database(checked_folder(folder), path.filename().string());
}

}  // namespace zyr::testing
