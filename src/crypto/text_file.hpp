#pragma once
// Internal to this module: the files that the configuration folder holds for
// it (certificates, keys, pins) are read whole as text.

#include <expected>
#include <filesystem>
#include <string>

namespace zyr::crypto {

// The regular file at `path` (at most 1 MiB), which must be UTF-8. The error
// is the system's text, "not a regular file", "larger than the limit of {}
// bytes" or "stream did not contain valid UTF-8"; never any of the content.
[[nodiscard]] std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

}  // namespace zyr::crypto
