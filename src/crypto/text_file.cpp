/*
 * Reads a configuration file whole through the shared reader, capped at the operator-file limit,
 * and turns down text that is not valid UTF-8.
 */
#include "crypto/text_file.hpp"

#include "util/file_io.hpp"
#include "util/text.hpp"

namespace zyr::crypto {

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  auto text = files::read_file(path, files::kOperatorFileMaxBytes);
  if (!text) return std::unexpected(text.error().display());
  if (!text::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

}  // namespace zyr::crypto
