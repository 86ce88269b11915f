#pragma once
// Durable whole-file replacement, private to this module.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zyr::config {

// Makes the file at `path` hold exactly `content`, or leaves it as it was.
// A symbolic link at `path` is followed, so the link stays a link and the file
// it names is replaced. Missing parent folders are created (an empty parent is
// the current folder). The content goes into a new sibling file (mode 0600 for a
// new file, else the old file's mode and, where allowed, its owner), is flushed
// to disk and renamed over the target; the folder is flushed after. On failure
// the sibling is removed and the error is the operating system's message in
// os_error_text form.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view content);

}  // namespace zyr::config
