#pragma once
// The store opened in-process as the agent opens it: in its folder, held open
// as a checked folder.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "db/database.hpp"
#include "support/held_folder.hpp"
#include "util/checked_folder.hpp"

namespace zyr::testing {

// db::open_database on the file of `path` in its folder, made first when missing.
inline std::expected<db::Connection, std::string> open_database_at(const std::filesystem::path& path) {
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::filesystem::create_directories(folder);
  return db::open_database(std::make_shared<const files::CheckedFolder>(held_folder(folder)),
                           path.filename().string());
}

}  // namespace zyr::testing
