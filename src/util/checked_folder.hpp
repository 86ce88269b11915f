#pragma once
// A folder whose way from "/" has been checked (util/trusted_path.hpp), held
// open. Whatever the agent then makes, opens for writing, links or renames in
// it goes through `fd` (mkdirat, openat with O_NOFOLLOW, linkat, renameat), so
// a name that another user changes meanwhile cannot send the write elsewhere.

#include <string>
#include <string_view>

#include "util/file_io.hpp"

namespace zyr::files {

struct CheckedFolder {
  // An O_PATH directory descriptor: the folder argument of the *at calls. To
  // flush the folder or change its mode, open "." in it.
  UniqueFd fd;
  // The path it was reached by, for texts and logs only; never opened.
  std::string path;
};

// The path of `name` in the folder at `folder`, for texts and logs.
inline std::string joined_path(const std::string& folder, std::string_view name) {
  std::string path = folder == "/" ? std::string() : folder;
  path += '/';
  path += name;
  return path;
}

}  // namespace zyr::files
