#pragma once
// A folder held open as a checked folder, as the walk of the agent's folders
// hands it over.

#include <errno.h>
#include <fcntl.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "util/checked_folder.hpp"

namespace zyr::testing {

// `folder` held open (O_PATH); a folder that cannot be opened throws, which
// fails the test that asked for it.
inline files::CheckedFolder held_folder(const std::filesystem::path& folder) {
  files::UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.is_open()) throw std::system_error(errno, std::generic_category(), folder.string());
  return files::CheckedFolder{std::move(fd), folder.string()};
}

}  // namespace zyr::testing
