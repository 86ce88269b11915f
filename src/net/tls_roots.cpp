#include "net/tls_roots.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <openssl/x509.h>

#include "crypto/sha256.hpp"
#include "util/file_io.hpp"

namespace zyr::net::detail {
namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;

// OpenSSL ignores these variables in a set-user-id program; so does this.
std::string setting(const char* variable, const char* fallback) {
  const char* value = ::secure_getenv(variable);
  return value != nullptr ? value : fallback;
}

// A file that cannot be opened is read by OpenSSL as no roots, which is a
// stamp too; one whose content could not be read to its end is not.
std::optional<std::string> file_stamp(const std::string& path) {
  auto file = files::open_for_reading(path);
  if (!file) return fmt::format("{}: not opened ({})", path, file.error().os_errno);
  auto digest = crypto::Sha256::create();
  if (!digest) return std::nullopt;
  // On the heap: a chunk on the stack would grow the resident stack of every
  // worker thread that builds a client.
  std::vector<char> chunk(kChunkBytes);
  for (;;) {
    auto got = files::read_some(file->get(), chunk);
    if (!got) return std::nullopt;
    if (*got == 0) break;
    if (!digest->update(std::span(chunk).first(*got))) return std::nullopt;
  }
  auto hex = digest->finish_hex();
  if (!hex) return std::nullopt;
  return fmt::format("{}: {}", path, *hex);
}

// The folders are looked up certificate by certificate when a chain is
// verified, so their listing is what matters: an entry added, removed or
// renamed changes the folder's modification time.
std::string folder_stamp(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fmt::format("{}: absent", path);
  return fmt::format("{}: {} {} {}.{} {}.{}", path, info.st_dev, info.st_ino, info.st_mtim.tv_sec,
                     info.st_mtim.tv_nsec, info.st_ctim.tv_sec, info.st_ctim.tv_nsec);
}

}  // namespace

std::optional<std::string> system_roots_stamp() {
  auto stamp = file_stamp(setting(X509_get_default_cert_file_env(), X509_get_default_cert_file()));
  if (!stamp) return std::nullopt;
  const std::string folders = setting(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  for (std::string_view rest = folders;;) {
    const auto colon = rest.find(':');
    *stamp += '\n';
    *stamp += folder_stamp(std::string(rest.substr(0, colon)));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return stamp;
}

}  // namespace zyr::net::detail
