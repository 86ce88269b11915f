#include "core/protocols/local.hpp"

#include <errno.h>

#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/protocols/blocking_step.hpp"
#include "core/protocols/replace_outcome.hpp"
#include "core/throttle.hpp"
#include "util/fd_copy.hpp"
#include "util/file_io.hpp"
#include "util/replace_file.hpp"

namespace zyr::core::protocols {
namespace {

// The unit of the throttle's requests and of the progress calls.
constexpr std::size_t kChunkBytes = 8192;
// An unthrottled copy moves this much per trip to the blocking pool: few trips
// per file, and an abort still takes effect within one block.
constexpr std::size_t kBlockBytes = std::size_t{16} << 20;
// The buffer of the read/write form, for the pairs the kernel does not copy.
constexpr std::size_t kFallbackBufferBytes = std::size_t{128} << 10;

std::unexpected<TransferError> io_error(int os_errno) {
  return std::unexpected(TransferError::io(os_errno));
}

std::unexpected<TransferError> io_error(const files::OsError& error) {
  return std::unexpected(TransferError::io(error));
}

std::unexpected<TransferError> destination_error(const files::ReplaceError& error,
                                                 const std::string& destination) {
  if (auto common = common_replace_failure(error)) return std::unexpected(std::move(*common));
  switch (error.kind) {
    case files::ReplaceError::Kind::Os:
      return io_error(error.os_errno);
    case files::ReplaceError::Kind::SameFile:
      return std::unexpected(TransferError::transfer_failed(
          fmt::format("Source and destination are the same file: {}", destination)));
    case files::ReplaceError::Kind::UnsafeLink:
      return std::unexpected(TransferError::destination_invalid(error.display()));
    case files::ReplaceError::Kind::OwnerNotKept:
    case files::ReplaceError::Kind::NotFlushed:
    case files::ReplaceError::Kind::Stopped:
    case files::ReplaceError::Kind::NamesBusy:
      break;  // common_replace_failure
  }
  return io_error(EINVAL);
}

// One running copy. Its file calls run on the blocking pool, where opening or
// reading a source such as a FIFO may wait for a long time, without holding up
// the tasks. The task and the steps it awaits use it in turn, never at once; each
// step holds it by a shared_ptr, so that an abort that unwinds the task leaves it
// alive until the step has returned. Dropping it removes the temporary file.
struct LocalCopy {
  std::uint64_t total = 0;
  files::UniqueFd input;
  std::optional<files::FileReplacement> output;
  // The disk writes while the copy goes on: the flush of the commit waits for
  // the last stretch only.
  std::optional<files::Writeback> writeback;
  files::FdCopier copier{kFallbackBufferBytes};
  std::vector<char> chunk;  // the throttled form's
};
using CopyHandle = std::shared_ptr<LocalCopy>;

std::expected<CopyHandle, TransferError> open_copy(const std::string& source,
                                                   const std::string& destination) {
  if (!files::stat_path(source)) return std::unexpected(TransferError::source_not_found(source));
  const auto source_metadata = files::stat_path(source);
  if (!source_metadata) return io_error(source_metadata.error());
  auto copy = std::make_shared<LocalCopy>();
  copy->total = static_cast<std::uint64_t>(source_metadata->st_size);

  const std::string parent = files::parent_folder(destination);
  if (!parent.empty() && !files::stat_path(parent)) {
    if (auto created = files::create_folders(parent); !created) return io_error(created.error());
  }

  auto input = files::open_for_reading(source);
  if (!input) return io_error(input.error());
  const auto opened = files::stat_fd(input->get());
  if (!opened) return io_error(opened.error());
  files::ReplaceOptions options;
  options.source = *opened;
  // As cp without -p: a new copy is never readable by more users than its source.
  options.new_file_mode = opened->st_mode & 0777;
  auto output = files::FileReplacement::begin(destination, options);
  if (!output) return destination_error(output.error(), destination);
  copy->input = std::move(*input);
  copy->output.emplace(std::move(*output));
  copy->writeback.emplace(copy->output->fd());
  return copy;
}

// Moves the next block of an unthrottled copy; 0 at the end of the source. A
// source that delivers in pieces ends the block early, so that its progress
// is seen as it comes.
std::expected<std::size_t, TransferError> move_block(LocalCopy& copy) {
  std::size_t moved = 0;
  while (moved < kBlockBytes) {
    if (runtime::stop_requested()) return std::unexpected(TransferError::cancelled());
    const std::size_t asked = copy.copier.piece_bytes(kBlockBytes - moved);
    const auto got = copy.copier.move_some(copy.input.get(), copy.output->fd(), asked);
    if (!got) return io_error(got.error());
    moved += *got;
    copy.writeback->wrote(*got);
    if (*got < asked) break;
  }
  return moved;
}

std::expected<std::size_t, TransferError> read_chunk(LocalCopy& copy) {
  if (runtime::stop_requested()) return std::unexpected(TransferError::cancelled());
  if (copy.chunk.empty()) copy.chunk.resize(kChunkBytes);
  const auto got = files::read_some(copy.input.get(), copy.chunk);
  if (!got) return io_error(got.error());
  return *got;
}

TransferResult write_chunk(LocalCopy& copy, std::size_t bytes) {
  if (auto written = files::write_all(copy.output->fd(), std::span(copy.chunk).first(bytes)); !written)
    return io_error(written.error());
  copy.writeback->wrote(bytes);
  return {};
}

TransferResult finish_copy(LocalCopy& copy, const std::string& destination) {
  const auto written = files::stat_fd(copy.output->fd());
  if (!written) return io_error(written.error());
  const auto length = static_cast<std::uint64_t>(written->st_size);
  if (length != copy.total) {
    return std::unexpected(TransferError::transfer_failed(
        fmt::format("File size mismatch: source {} bytes, destination {} bytes", copy.total, length)));
  }
  if (auto committed = copy.output->commit(); !committed)
    return destination_error(committed.error(), destination);
  return {};
}

// The progress of `moved` more bytes after `before`, one call per chunk.
void report_block(const ProgressCallback& progress, std::uint64_t before, std::size_t moved,
                  std::uint64_t total) {
  if (!progress) return;
  for (std::size_t done = kChunkBytes; done < moved; done += kChunkBytes) progress(before + done, total);
  progress(before + moved, total);
}

runtime::Task<TransferResult> copy_local(std::string source, std::string destination,
                                         ProgressCallback progress, Throttle* throttle) {
  auto open_step = [source = std::move(source), destination] { return open_copy(source, destination); };
  auto opened = co_await on_blocking_pool(std::move(open_step));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const CopyHandle copy = std::move(*opened);
  const std::uint64_t total = copy->total;

  std::uint64_t transferred = 0;
  if (throttle == nullptr) {
    // The bytes travel in large blocks, in the kernel where it can.
    for (;;) {
      auto move_step = [copy] { return move_block(*copy); };
      const auto moved = co_await on_blocking_pool(std::move(move_step));
      if (!moved) co_return std::unexpected(std::move(moved.error()));
      if (*moved == 0) break;
      report_block(progress, transferred, *moved, total);
      transferred += *moved;
    }
  } else {
    // Chunk by chunk: each is read, admitted by the throttle, then written.
    for (;;) {
      auto read_step = [copy] { return read_chunk(*copy); };
      const auto got = co_await on_blocking_pool(std::move(read_step));
      if (!got) co_return std::unexpected(std::move(got.error()));
      if (*got == 0) break;
      co_await throttle->acquire(*got);
      auto write_step = [copy, bytes = *got] { return write_chunk(*copy, bytes); };
      if (auto written = co_await on_blocking_pool(std::move(write_step)); !written)
        co_return std::unexpected(std::move(written.error()));
      transferred += *got;
      if (progress) progress(transferred, total);
    }
  }

  auto finish_step = [copy, destination = std::move(destination)] { return finish_copy(*copy, destination); };
  co_return co_await on_blocking_pool(std::move(finish_step));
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
