#include "core/protocols/ftp.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/protocols/blocking_step.hpp"
#include "util/file_io.hpp"

namespace zyr::core::protocols {
namespace {

// Bytes read from the source per write to the data connection.
constexpr std::size_t kChunkBytes = 64 * 1024;

constexpr const char* kUnsafeArguments =
    "FTP destination, user name and password must not contain CR, LF or NUL";

// What a blocking job needs of the record, copied: an aborted task may drop
// the awaiting frame, and with it the caller's handler, while the pool thread
// still runs.
struct Connection {
  std::string host;
  std::string username;
  std::string password;
  std::uint16_t port = 21;
  bool use_tls = false;
  FtpTimeouts timeouts;
};

// An upload as the caller asked for it.
struct UploadRequest {
  Connection connection;
  std::string source;
  std::string destination;
  ProgressCallback progress;
  std::uint64_t offset = 0;
  bool resume = false;
};

// An upload whose source is open.
struct UploadJob {
  Connection connection;
  std::string destination;
  std::shared_ptr<files::UniqueFd> source;
  std::uint64_t offset = 0;
  std::uint64_t total = 0;      // the size given to `progress`
  std::uint64_t available = 0;  // the open file's size
  bool resume = false;
  ProgressCallback progress;
};

TransferError failed(std::string message) {
  return TransferError::transfer_failed(std::move(message));
}

Connection connection_of(const FtpConfig& config) {
  return {config.host, config.username, config.password.value_or(""),
          config.port, config.use_tls,  config.timeouts};
}

bool arguments_are_safe(const Connection& connection, const std::string& path) {
  return ftp_argument_is_safe(path) && ftp_argument_is_safe(connection.username) &&
         ftp_argument_is_safe(connection.password);
}

// Fills `buffer` from `position` on; fewer bytes only at the end of the file.
std::expected<std::size_t, files::OsError> read_at(int fd, std::span<char> buffer, std::uint64_t position) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got =
        ::pread(fd, buffer.data() + filled, buffer.size() - filled, static_cast<off_t>(position + filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(files::OsError{errno});
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

// Connect, TLS when asked, login and binary type: the opening of every remote
// operation.
std::expected<FtpClient, TransferError> open_control(const Connection& connection) {
  auto client =
      FtpClient::connect(fmt::format("{}:{}", connection.host, connection.port), connection.timeouts);
  if (!client) {
    return std::unexpected(failed(fmt::format("Failed to connect to {}:{}: {}", connection.host,
                                              connection.port, client.error().display())));
  }
  if (connection.use_tls) {
    auto connector = FtpTlsConnector::create();
    if (!connector)
      return std::unexpected(failed(fmt::format("Failed to create TLS connector: {}", connector.error())));
    if (auto secured = client->upgrade_to_tls(*connector, connection.host); !secured) {
      return std::unexpected(failed(fmt::format("Failed to upgrade to TLS: {}", secured.error().display())));
    }
  }
  if (auto login = client->login(connection.username, connection.password); !login) {
    return std::unexpected(failed(fmt::format("FTP login failed: {}", login.error().display())));
  }
  // Without TYPE I the server's default ASCII type may rewrite line endings.
  if (auto binary = client->set_binary_type(); !binary) {
    return std::unexpected(
        failed(fmt::format("Failed to set binary transfer type: {}", binary.error().display())));
  }
  return std::move(*client);
}

TransferError data_command_failed(bool by_put, const std::string& destination, const FtpError& error) {
  if (error.kind == FtpError::Kind::SourceRead) return TransferError::io(error.os_errno);
  if (by_put) return failed(fmt::format("Failed to upload file '{}': {}", destination, error.display()));
  return failed(fmt::format("Failed to append to file '{}': {}", destination, error.display()));
}

// Every byte from the offset through one data connection, read from the file
// while it is sent: STOR from the start, APPE from a checkpoint. A fresh
// upload never needs APPE, which some servers refuse by default (ProFTPD),
// and with nothing left after a checkpoint no data command is made at all.
TransferResult send_file(FtpClient& client, const UploadJob& job) {
  std::vector<char> buffer(kChunkBytes);
  std::uint64_t position = job.offset;
  const bool by_put = job.offset == 0;
  if (by_put || job.offset < job.available) {
    const FtpByteReader reader = [&]() -> std::expected<std::span<const char>, files::OsError> {
      if (runtime::stop_requested()) return std::unexpected(files::OsError{ECANCELED});
      auto got = read_at(job.source->get(), buffer, position);
      if (!got) return std::unexpected(got.error());
      position += *got;
      return std::span<const char>(buffer.data(), *got);
    };
    auto sent = by_put ? client.put(job.destination, reader) : client.append(job.destination, reader);
    if (!sent) return std::unexpected(data_command_failed(by_put, job.destination, sent.error()));
  }
  if (job.progress) {
    if (job.resume) {
      job.progress(position, job.total);
    } else {
      job.progress(job.total, job.total);
    }
  }
  return {};
}

TransferResult ftp_upload(const UploadJob& job) {
  auto client = open_control(job.connection);
  if (!client) return std::unexpected(std::move(client.error()));
  auto sent = send_file(*client, job);
  if (!sent) return sent;
  if (auto quit = client->quit(); !quit) {
    return std::unexpected(failed(fmt::format("Failed to disconnect: {}", quit.error().display())));
  }
  return {};
}

std::expected<std::uint64_t, TransferError> ftp_remote_size(const Connection& connection,
                                                            const std::string& path) {
  auto client = open_control(connection);
  if (!client) return std::unexpected(std::move(client.error()));
  auto size = client->size(path);
  if (!size)
    return std::unexpected(failed(fmt::format("Failed to get file size: {}", size.error().display())));
  return *size;
}

// The local checks made before any connection: the source exists, the
// offset lies within it, the texts are safe in commands, and the file opens.
std::expected<UploadJob, TransferError> prepare_upload(UploadRequest& request) {
  const auto metadata = files::stat_path(request.source);
  if (!metadata) return std::unexpected(TransferError::source_not_found(std::move(request.source)));
  const auto total = static_cast<std::uint64_t>(metadata->st_size);
  const std::uint64_t offset = request.offset;
  if (request.resume && offset > total) {
    return std::unexpected(failed(fmt::format("Checkpoint offset {} exceeds file size {}", offset, total)));
  }
  if (!arguments_are_safe(request.connection, request.destination))
    return std::unexpected(failed(kUnsafeArguments));
  auto file = files::open_for_reading(request.source);
  if (!file) return std::unexpected(TransferError::io(file.error()));
  const auto opened = files::stat_fd(file->get());
  if (!opened) return std::unexpected(TransferError::io(opened.error()));
  // A folder opens for reading, but its bytes cannot be read.
  if (S_ISDIR(opened->st_mode)) return std::unexpected(TransferError::io(EISDIR));
  const auto available = static_cast<std::uint64_t>(opened->st_size);
  if (offset > available) {
    return std::unexpected(
        failed(fmt::format("Checkpoint offset {} exceeds the {} bytes of the source", offset, available)));
  }
  return UploadJob{std::move(request.connection),
                   std::move(request.destination),
                   std::make_shared<files::UniqueFd>(std::move(*file)),
                   offset,
                   total,
                   available,
                   request.resume,
                   std::move(request.progress)};
}

// Opening the source and sending it are two steps on the blocking pool: a
// source whose open waits (a FIFO without a writer) holds no executor thread,
// and after an abort no connection is made.
runtime::Task<TransferResult> run_upload(UploadRequest request) {
  // Named first: g++ 12 mishandles closures made inside a co_await (runtime.hpp).
  auto open_step = [request = std::move(request)]() mutable { return prepare_upload(request); };
  auto prepared = co_await on_blocking_pool(std::move(open_step));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto upload_step = [job = std::move(*prepared)] { return ftp_upload(job); };
  co_return co_await on_blocking_pool(std::move(upload_step));
}

// The local file's size when the path names one here, else the server's SIZE
// answer.
runtime::Task<std::expected<std::uint64_t, TransferError>> file_size(Connection connection,
                                                                     std::string path) {
  if (const auto metadata = files::stat_path(path)) co_return static_cast<std::uint64_t>(metadata->st_size);
  if (!arguments_are_safe(connection, path)) co_return std::unexpected(failed(kUnsafeArguments));
  auto body = [connection = std::move(connection), path = std::move(path)] {
    return ftp_remote_size(connection, path);
  };
  co_return co_await on_blocking_pool(std::move(body));
}

}  // namespace

FtpHandler::FtpHandler(FtpConfig config) : config_(std::move(config)) {}

runtime::Task<TransferResult> FtpHandler::transfer(std::string source, std::string destination,
                                                   ProgressCallback progress, Throttle* /*throttle*/) const {
  auto start = [&] {
    return run_upload(UploadRequest{connection_of(config_), std::move(source), std::move(destination),
                                    std::move(progress), 0, false});
  };
  auto out_of_memory = [] { return std::unexpected(TransferError::io(ENOMEM)); };
  co_return co_await runtime::or_out_of_memory(std::move(start), out_of_memory);
}

runtime::Task<TransferResult> FtpHandler::resume_transfer(std::string source, std::string destination,
                                                          ProgressCallback progress, Throttle* /*throttle*/,
                                                          std::uint64_t offset) const {
  auto start = [&] {
    return run_upload(UploadRequest{connection_of(config_), std::move(source), std::move(destination),
                                    std::move(progress), offset, true});
  };
  auto out_of_memory = [] { return std::unexpected(TransferError::io(ENOMEM)); };
  co_return co_await runtime::or_out_of_memory(std::move(start), out_of_memory);
}

std::expected<std::string, TransferError> FtpHandler::calculate_checksum(const std::string& path) const {
  return file_sha256_hex(path);
}

runtime::Task<std::expected<std::uint64_t, TransferError>> FtpHandler::get_file_size(std::string path) const {
  auto start = [&] { return file_size(connection_of(config_), std::move(path)); };
  auto out_of_memory = [] { return std::unexpected(TransferError::io(ENOMEM)); };
  co_return co_await runtime::or_out_of_memory(std::move(start), out_of_memory);
}

}  // namespace zyr::core::protocols
