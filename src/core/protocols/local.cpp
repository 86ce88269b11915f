#include "core/protocols/local.hpp"

#include <errno.h>

#include <chrono>
#include <new>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/throttle.hpp"
#include "util/file_io.hpp"
#include "util/replace_file.hpp"

namespace zyr::core::protocols {
namespace {

constexpr std::size_t kChunkBytes = 8192;
constexpr std::chrono::milliseconds kYieldEvery{10};

std::unexpected<TransferError> io_error(int os_errno) {
  return std::unexpected(TransferError::io(os_errno));
}

std::unexpected<TransferError> destination_error(const files::ReplaceError& error,
                                                 const std::string& destination) {
  switch (error.kind) {
    case files::ReplaceError::Kind::Os:
      return io_error(error.os_errno);
    case files::ReplaceError::Kind::SameFile:
      return std::unexpected(TransferError::transfer_failed(
          fmt::format("Source and destination are the same file: {}", destination)));
    case files::ReplaceError::Kind::UnsafeLink:
      return std::unexpected(TransferError::destination_invalid(error.text()));
  }
  return io_error(EINVAL);
}

runtime::Task<TransferResult> copy_local(std::string source, std::string destination,
                                         ProgressCallback progress, Throttle* throttle) {
  if (!files::stat_path(source)) co_return std::unexpected(TransferError::source_not_found(source));
  const auto source_metadata = files::stat_path(source);
  if (!source_metadata) co_return io_error(source_metadata.error());
  const auto total = static_cast<std::uint64_t>(source_metadata->st_size);

  const std::string parent = files::parent_folder(destination);
  if (!parent.empty() && !files::stat_path(parent)) {
    if (auto created = files::create_folders(parent); !created) co_return io_error(created.error());
  }

  auto input = files::open_for_reading(source);
  if (!input) co_return io_error(input.error());
  const auto opened = files::stat_fd(input->get());
  if (!opened) co_return io_error(opened.error());
  files::ReplaceOptions options;
  options.source = *opened;
  auto output = files::FileReplacement::begin(destination, options);
  if (!output) co_return destination_error(output.error(), destination);

  std::vector<char> chunk(kChunkBytes);
  std::uint64_t transferred = 0;
  auto last_yield = std::chrono::steady_clock::now();
  for (;;) {
    // The copy runs in the task itself: without a suspension point now and
    // then, an abort would wait for the whole file (and a throttle may be
    // absent). Dropping `output` on the abort removes the temporary file.
    if (const auto now = std::chrono::steady_clock::now(); now - last_yield >= kYieldEvery) {
      co_await runtime::yield_now();
      last_yield = now;
    }
    const auto got = files::read_some(input->get(), chunk);
    if (!got) co_return io_error(got.error());
    if (*got == 0) break;
    if (throttle != nullptr) co_await throttle->acquire(*got);
    if (auto written = files::write_all(output->fd(), std::span(chunk).first(*got)); !written) {
      co_return io_error(written.error());
    }
    transferred += *got;
    if (progress) progress(transferred, total);
  }

  const auto written = files::stat_fd(output->fd());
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
  auto start = [&] {
    return copy_local(std::move(source), std::move(destination), std::move(progress), throttle);
  };
  auto out_of_memory = [] { return io_error(ENOMEM); };
  co_return co_await runtime::or_out_of_memory(std::move(start), out_of_memory);
}

std::expected<std::string, TransferError> LocalHandler::calculate_checksum(const std::string& path) const {
  return file_sha256_hex(path);
}

}  // namespace zyr::core::protocols
