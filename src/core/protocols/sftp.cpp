#include "core/protocols/sftp.hpp"

#include <errno.h>

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/protocols/blocking_step.hpp"
#include "core/protocols/sftp_bodies.hpp"
#include "util/file_io.hpp"
#include "util/log.hpp"

namespace zyr::core::protocols {
namespace {

constexpr std::string_view kLogTarget = "zyr_agent::core::protocols::sftp";

std::unexpected<TransferError> failed(std::string message) {
  return std::unexpected(TransferError::transfer_failed(std::move(message)));
}

// Only the rate is taken from the lent Throttle: each blocking body keeps its
// own one-second window.
std::uint64_t rate_of(const Throttle* throttle) {
  return throttle != nullptr ? throttle->bytes_per_second() : kUnlimitedBytesPerSecond;
}

// The local half of a push, a step of its own on the blocking pool: the source
// is opened and its first piece read, so that a source that cannot be read (a
// folder) fails with Io before any connection, and one whose open or read waits
// (a FIFO) holds no executor thread. `size` is the source's size from its
// metadata.
std::expected<std::shared_ptr<sftp::PushJob>, TransferError> prepare_push(
    SftpConfig record, std::string source, std::string destination, ProgressCallback progress,
    std::uint64_t rate, std::uint64_t size, std::uint64_t offset) {
  auto file = files::open_for_reading(source);
  if (!file) return std::unexpected(TransferError::io(file.error()));
  if (offset > 0) {
    // The file may have shrunk since its size was checked; the bytes to send
    // must start inside it.
    const auto opened = files::stat_fd(file->get());
    if (!opened) return std::unexpected(TransferError::io(opened.error()));
    const auto now_size = static_cast<std::uint64_t>(opened->st_size);
    if (offset > now_size) {
      return failed(
          fmt::format("Source file shrank to {} bytes, below checkpoint offset {}", now_size, offset));
    }
  }
  auto job = std::make_shared<sftp::PushJob>();
  job->record = std::move(record);
  job->destination = std::move(destination);
  job->source = std::move(*file);
  job->offset = offset;
  job->total = size;
  job->bytes_per_second = rate;
  job->progress = std::move(progress);
  if (auto read = sftp::read_piece(job->source.get(), offset, job->first_piece); !read) {
    return std::unexpected(TransferError::io(read.error()));
  }
  return job;
}

// The coroutines below build their jobs in plain functions and pass named
// values to the pool: with an aggregate temporary built inside the
// coroutine, g++ 12 destroyed the job twice (AddressSanitizer caught it).
//
// Each blocking body owns its job: an aborted transfer may drop the awaiting
// frame while the pool thread still runs. A push opens its source in a step
// of its own: after an abort during that step, no connection is made.
runtime::Task<TransferResult> push(SftpConfig record, std::string source, std::string destination,
                                   ProgressCallback progress, std::uint64_t rate, std::uint64_t size,
                                   std::uint64_t offset) {
  auto open_step = [record = std::move(record), source = std::move(source),
                    destination = std::move(destination), progress = std::move(progress), rate, size,
                    offset]() mutable {
    return prepare_push(std::move(record), std::move(source), std::move(destination), std::move(progress),
                        rate, size, offset);
  };
  auto job = co_await on_blocking_pool(std::move(open_step));
  if (!job) co_return std::unexpected(std::move(job.error()));
  auto body = [job = std::move(*job)] { return sftp::push_body(*job); };
  co_return co_await on_blocking_pool(std::move(body));
}

std::shared_ptr<const sftp::PullJob> prepare_pull(SftpConfig record, std::string remote_path,
                                                  std::string local_path, std::uint64_t rate) {
  auto job = std::make_shared<sftp::PullJob>();
  job->record = std::move(record);
  job->remote_path = std::move(remote_path);
  job->local_path = std::move(local_path);
  job->bytes_per_second = rate;
  return job;
}

runtime::Task<TransferResult> pull(SftpConfig record, std::string remote_path, std::string local_path,
                                   std::uint64_t rate) {
  auto body = [job = prepare_pull(std::move(record), std::move(remote_path), std::move(local_path), rate)] {
    return sftp::pull_body(*job);
  };
  auto outcome = co_await on_blocking_pool(std::move(body));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  log::info(kLogTarget, "SFTP pull completed: {} bytes (remote size: {})", outcome->bytes_written,
            outcome->remote_size);
  co_return TransferResult{};
}

runtime::Task<std::expected<std::uint64_t, TransferError>> remote_size(SftpConfig record, std::string path) {
  auto body = [record = std::move(record), path = std::move(path)] {
    return sftp::remote_size_body(record, path);
  };
  co_return co_await on_blocking_pool(std::move(body));
}

// Pushes when `source` exists locally, else pulls it from the server.
runtime::Task<TransferResult> push_or_pull(SftpConfig record, std::string source, std::string destination,
                                           ProgressCallback progress, std::uint64_t rate) {
  if (const auto metadata = files::stat_path(source)) {
    co_return co_await push(std::move(record), std::move(source), std::move(destination), std::move(progress),
                            rate, static_cast<std::uint64_t>(metadata->st_size), 0);
  }
  // A pull reports no progress: the callback is released unused.
  progress = nullptr;
  co_return co_await pull(std::move(record), std::move(source), std::move(destination), rate);
}

// Pushes only: a source missing locally is never pulled.
runtime::Task<TransferResult> resume(SftpConfig record, std::string source, std::string destination,
                                     ProgressCallback progress, std::uint64_t rate, std::uint64_t offset) {
  const auto metadata = files::stat_path(source);
  if (!metadata) co_return std::unexpected(TransferError::source_not_found(std::move(source)));
  const auto size = static_cast<std::uint64_t>(metadata->st_size);
  if (offset > size) co_return failed(fmt::format("Checkpoint offset {} exceeds file size {}", offset, size));
  co_return co_await push(std::move(record), std::move(source), std::move(destination), std::move(progress),
                          rate, size, offset);
}

// The local size when `path` exists locally (no connection), else the server's.
runtime::Task<std::expected<std::uint64_t, TransferError>> file_size(SftpConfig record, std::string path) {
  if (const auto metadata = files::stat_path(path)) co_return static_cast<std::uint64_t>(metadata->st_size);
  co_return co_await remote_size(std::move(record), std::move(path));
}

}  // namespace

SftpHandler::SftpHandler(SftpConfig config) : config_(std::move(config)) {}

runtime::Task<TransferResult> SftpHandler::transfer(std::string source, std::string destination,
                                                    ProgressCallback progress, Throttle* throttle) const {
  auto start = [&] {
    return push_or_pull(config_, std::move(source), std::move(destination), std::move(progress),
                        rate_of(throttle));
  };
  auto out_of_memory = [] { return std::unexpected(TransferError::io(ENOMEM)); };
  co_return co_await runtime::or_out_of_memory(std::move(start), out_of_memory);
}

runtime::Task<TransferResult> SftpHandler::resume_transfer(std::string source, std::string destination,
                                                           ProgressCallback progress, Throttle* throttle,
                                                           std::uint64_t offset) const {
  auto start = [&] {
    return resume(config_, std::move(source), std::move(destination), std::move(progress), rate_of(throttle),
                  offset);
  };
  auto out_of_memory = [] { return std::unexpected(TransferError::io(ENOMEM)); };
  co_return co_await runtime::or_out_of_memory(std::move(start), out_of_memory);
}

std::expected<std::string, TransferError> SftpHandler::calculate_checksum(const std::string& path) const {
  return file_sha256_hex(path);
}

runtime::Task<std::expected<std::uint64_t, TransferError>> SftpHandler::get_file_size(
    std::string path) const {
  auto start = [&] { return file_size(config_, std::move(path)); };
  auto out_of_memory = [] { return std::unexpected(TransferError::io(ENOMEM)); };
  co_return co_await runtime::or_out_of_memory(std::move(start), out_of_memory);
}

}  // namespace zyr::core::protocols
