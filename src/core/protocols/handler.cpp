/*
 * Holds the default bodies of two ProtocolHandler methods and the shared SHA-256 procedure.
 * file_sha256_hex runs sha256_of inside or_out_of_memory, and sha256_of streams the file through a
 * fixed stack buffer into the digest.
 */
#include "core/protocols/handler.hpp"

#include <errno.h>

#include <array>
#include <utility>

#include "crypto/sha256.hpp"
#include "util/file_io.hpp"
#include "util/out_of_memory.hpp"

namespace zyr::core::protocols {
namespace {

constexpr std::size_t kChecksumChunkBytes = 8192;

std::expected<std::string, TransferError> sha256_of(const std::string& path) {
  // Checking the metadata first means a missing path is reported as SourceNotFound with the
  // caller's text, not as an Io error from the open.
  if (!files::stat_path(path)) return std::unexpected(TransferError::source_not_found(path));
  auto file = files::open_for_reading(path);
  if (!file) return std::unexpected(TransferError::io(file.error()));
  auto digest = crypto::Sha256::create();
  if (!digest) return std::unexpected(TransferError::transfer_failed(std::move(digest.error())));
  std::array<char, kChecksumChunkBytes> chunk;
  for (;;) {
    auto got = files::read_some(file->get(), chunk);
    if (!got) return std::unexpected(TransferError::io(got.error()));
    // Only a read of 0 ends the loop, and a short read is hashed as it is. For example, a
    // 10000-byte file is read as 8192 bytes, then 1808, then 0.
    if (*got == 0) break;
    if (auto fed = digest->update(std::span(chunk).first(*got)); !fed) {
      return std::unexpected(TransferError::transfer_failed(std::move(fed.error())));
    }
  }
  auto hex = digest->finish_hex();
  if (!hex) return std::unexpected(TransferError::transfer_failed(std::move(hex.error())));
  return std::move(*hex);
}

}  // namespace

runtime::Task<TransferResult> ProtocolHandler::resume_transfer(std::string source, std::string destination,
                                                               ProgressCallback progress, Throttle* throttle,
                                                               std::uint64_t /*offset*/) const {
  co_return co_await transfer(std::move(source), std::move(destination), std::move(progress), throttle);
}

runtime::Task<std::expected<std::uint64_t, TransferError>> ProtocolHandler::get_file_size(
    std::string path) const {
  const auto metadata = files::stat_path(path);
  // An unreadable path gives 0, the same as an empty file, so this never fails.
  co_return metadata ? static_cast<std::uint64_t>(metadata->st_size) : 0;
}

std::expected<std::string, TransferError> file_sha256_hex(const std::string& path) {
  // An allocation failure anywhere in the digest becomes Io with ENOMEM instead of an exception.
  return or_out_of_memory([&]() -> std::expected<std::string, TransferError> { return sha256_of(path); },
                          [] { return std::unexpected(TransferError::io(ENOMEM)); });
}

}  // namespace zyr::core::protocols
