#include "core/protocols/local.hpp"

#include <errno.h>

#include <new>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/protocols/file_io.hpp"
#include "core/protocols/staged_file.hpp"
#include "core/throttle.hpp"

namespace zyr::core::protocols {
namespace {

constexpr std::size_t kChunkBytes = 8192;

std::unexpected<TransferError> io_error(int os_errno) {
  return std::unexpected(TransferError::io(os_errno));
}

runtime::Task<TransferResult> copy_local(std::string source, std::string destination,
                                         ProgressCallback progress, Throttle* throttle) {
  if (!stat_path(source)) co_return std::unexpected(TransferError::source_not_found(source));
  const auto source_metadata = stat_path(source);
  if (!source_metadata) co_return io_error(source_metadata.error());
  const auto total = static_cast<std::uint64_t>(source_metadata->st_size);

  const std::string parent = parent_folder(destination);
  if (!parent.empty() && !stat_path(parent)) {
    if (auto created = create_folders(parent); !created) co_return io_error(created.error());
  }

  auto input = open_for_reading(source);
  if (!input) co_return io_error(input.error());
  const auto opened = stat_fd(input->get());
  if (!opened) co_return io_error(opened.error());
  auto output = StagedFile::create(destination, *opened);
  if (!output) {
    if (output.error().kind == StageError::Kind::SameFile) {
      co_return std::unexpected(TransferError::transfer_failed(
          fmt::format("Source and destination are the same file: {}", destination)));
    }
    co_return io_error(output.error().os_errno);
  }

  std::vector<char> chunk(kChunkBytes);
  std::uint64_t transferred = 0;
  for (;;) {
    const auto got = read_some(input->get(), chunk);
    if (!got) co_return io_error(got.error());
    if (*got == 0) break;
    if (throttle != nullptr) co_await throttle->acquire(*got);
    if (auto written = write_all(output->fd(), std::span(chunk).first(*got)); !written) {
      co_return io_error(written.error());
    }
    transferred += *got;
    if (progress) progress(transferred, total);
  }

  const auto written = stat_fd(output->fd());
  if (!written) co_return io_error(written.error());
  const auto length = static_cast<std::uint64_t>(written->st_size);
  if (length != total) {
    co_return std::unexpected(TransferError::transfer_failed(
        fmt::format("File size mismatch: source {} bytes, destination {} bytes", total, length)));
  }
  if (auto committed = output->commit(); !committed) co_return io_error(committed.error().os_errno);
  co_return TransferResult{};
}

}  // namespace

runtime::Task<TransferResult> LocalHandler::transfer(std::string source, std::string destination,
                                                     ProgressCallback progress, Throttle* throttle) const {
  try {
    co_return co_await copy_local(std::move(source), std::move(destination), std::move(progress), throttle);
  } catch (const std::bad_alloc&) {
  }
  co_return io_error(ENOMEM);
}

std::expected<std::string, TransferError> LocalHandler::calculate_checksum(const std::string& path) const {
  return file_sha256_hex(path);
}

}  // namespace zyr::core::protocols
