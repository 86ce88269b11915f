/*
 * Copies one local file to another on the runtime's blocking pool, optionally proving the copy
 * with SHA-256. transfer refuses a zero buffer, then builds a CopyJob that owns copies of the
 * endpoints, resolved paths and callback, and hands it to run_on_pool. run_on_pool then runs
 * bridge_copy on one pool thread. bridge_copy stats the source, hashes it in a pre-pass when
 * verifying, then opens the source and stages the destination. It copies in buffer-sized chunks
 * and commits only after the digests agree. calculate_checksum reuses hash_file on the calling
 * thread.
 */
#include "core/protocols/bridge.hpp"

#include <errno.h>

#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/protocols/blocking_step.hpp"
#include "core/protocols/replace_outcome.hpp"
#include "crypto/sha256.hpp"
#include "util/file_io.hpp"
#include "util/out_of_memory.hpp"
#include "util/replace_file.hpp"

namespace zyr::core::protocols {
namespace {

// A zero-length buffer would make each read return 0, which the loops take as end of file, so an
// empty copy would pass as complete.
constexpr std::string_view kZeroBufferRefusal = "Bridge buffer_size must be at least 1 byte";

std::unexpected<TransferError> failed(std::string message) {
  return std::unexpected(TransferError::transfer_failed(std::move(message)));
}

// "<step>: <the operating system's text>", the form of every bridge message.
std::unexpected<TransferError> os_failed(std::string_view step, const files::OsError& error) {
  return failed(fmt::format("{}: {}", step, error.display()));
}

// The comparison is exact, so "Local" or "FILE" is refused.
bool is_served(const std::string& protocol) {
  return protocol == "local" || protocol == "file";
}

// The result is a reference to one of the two inputs, so CopyJob copies it into its own strings.
// For example, an endpoint path "" with argument "a.txt" yields "a.txt".
const std::string& resolve(const BridgeEndpoint& endpoint, const std::string& argument) {
  return endpoint.path.empty() ? argument : endpoint.path;
}

// The message prefixes for the two failure points, so the source pre-pass and calculate_checksum
// report different steps.
struct HashSteps {
  std::string_view open;
  std::string_view read;
};

// SHA-256 of the file at `path`, reading up to `buffer.size()` bytes at a time.
std::expected<std::string, TransferError> hash_file(const std::string& path, std::span<char> buffer,
                                                    HashSteps steps) {
  auto file = files::open_for_reading(path);
  if (!file) return os_failed(steps.open, file.error());
  auto digest = crypto::Sha256::create();
  if (!digest) return failed(std::move(digest.error()));
  for (;;) {
    // Checked once per chunk, so a cancelled pre-pass of a large file ends within one read.
    if (runtime::stop_requested()) return std::unexpected(TransferError::cancelled());
    const auto got = files::read_some(file->get(), buffer);
    if (!got) return os_failed(steps.read, got.error());
    if (*got == 0) break;
    // Only the first *got bytes are fed; the rest of the buffer may hold bytes from an earlier
    // read.
    if (auto fed = digest->update(buffer.first(*got)); !fed) return failed(std::move(fed.error()));
  }
  auto hex = digest->finish_hex();
  if (!hex) return failed(std::move(hex.error()));
  return std::move(*hex);
}

std::expected<files::UniqueFd, TransferError> open_bridge_source(const BridgeEndpoint& endpoint,
                                                                 const std::string& path) {
  if (!is_served(endpoint.protocol)) {
    return failed(fmt::format("Bridge source protocol '{}' not yet supported", endpoint.protocol));
  }
  auto file = files::open_for_reading(path);
  if (!file) return os_failed("Bridge source open", file.error());
  return std::move(*file);
}

std::expected<files::FileReplacement, TransferError> open_bridge_destination(const BridgeEndpoint& endpoint,
                                                                             const std::string& path,
                                                                             const struct stat& source) {
  if (!is_served(endpoint.protocol)) {
    return failed(fmt::format("Bridge destination protocol '{}' not yet supported", endpoint.protocol));
  }
  // A bare file name has an empty parent and no folder is made; "out/new/x.bin" gives "out/new".
  const std::string parent = files::parent_folder(path);
  if (!parent.empty()) {
    if (auto created = files::create_folders(parent); !created)
      return os_failed("Bridge dest dir create", created.error());
  }
  files::ReplaceOptions options;
  // The staged file is described by the opened source. For example, st_mode 0100640 gives
  // new_file_mode 0640, with the file-type bits dropped.
  options.source = source;
  // As cp without -p: a new copy is never readable by more users than its source.
  options.new_file_mode = source.st_mode & 0777;
  auto staged = files::FileReplacement::begin(path, options);
  if (!staged) {
    // A SameFile refusal gets its own message naming the destination; every other begin failure
    // uses the "Bridge dest create" form.
    if (staged.error().kind == files::ReplaceError::Kind::SameFile) {
      return failed(fmt::format("Source and destination are the same file: {}", path));
    }
    return failed(fmt::format("Bridge dest create: {}", staged.error().display()));
  }
  return std::move(*staged);
}

// The blocking task's whole input, owned by value so the pool thread never reads the handler or
// the awaiting frame.
struct CopyJob {
  BridgeEndpoint source;
  BridgeEndpoint destination;
  std::size_t buffer_size;
  bool verify;
  std::string source_path;
  std::string destination_path;
  ProgressCallback progress;
};

// The blocking body of a bridge transfer.
TransferResult bridge_copy(const CopyJob& job) {
  const auto metadata = files::stat_path(job.source_path);
  if (!metadata) return os_failed("Bridge source metadata", metadata.error());
  // total only feeds progress; the copy runs to end of file, so copied may differ from total if
  // the file changes meanwhile.
  const auto total = static_cast<std::uint64_t>(metadata->st_size);
  if (job.progress) job.progress(0, total);

  // One buffer serves both the pre-pass and the copy. If allocating it runs out of memory,
  // on_blocking_pool's guard turns that into Io ENOMEM.
  std::vector<char> buffer(job.buffer_size);
  std::string expected;
  if (job.verify) {
    // The pre-pass opens its own descriptor; the copy below reopens the path and hashes the bytes
    // it actually writes.
    auto digest = hash_file(job.source_path, buffer, {"Bridge source open", "Bridge source read"});
    if (!digest) return std::unexpected(std::move(digest.error()));
    expected = std::move(*digest);
  }

  auto input = open_bridge_source(job.source, job.source_path);
  if (!input) return std::unexpected(std::move(input.error()));
  // The destination options come from the descriptor being read, not from the earlier stat of the
  // path.
  const auto opened = files::stat_fd(input->get());
  if (!opened) return os_failed("Bridge source metadata", opened.error());
  auto output = open_bridge_destination(job.destination, job.destination_path, *opened);
  if (!output) return std::unexpected(std::move(output.error()));

  std::optional<crypto::Sha256> copied_digest;
  if (job.verify) {
    auto digest = crypto::Sha256::create();
    if (!digest) return failed(std::move(digest.error()));
    copied_digest.emplace(std::move(*digest));
  }
  std::uint64_t copied = 0;
  // The disk writes while the copy goes on hashing.
  files::Writeback writeback(output->fd());
  for (;;) {
    // Dropping `output` removes the temporary file.
    if (runtime::stop_requested()) return std::unexpected(TransferError::cancelled());
    const auto got = files::read_some(input->get(), buffer);
    if (!got) return os_failed("Bridge source read", got.error());
    if (*got == 0) break;
    const auto bytes = std::span(buffer).first(*got);
    // Each chunk is hashed before it is written. For a 150000-byte file with a 65536-byte buffer,
    // progress reports (0,150000), (65536,150000), (131072,150000), (150000,150000).
    if (copied_digest) {
      if (auto fed = copied_digest->update(bytes); !fed) return failed(std::move(fed.error()));
    }
    if (auto written = files::write_all(output->fd(), bytes); !written)
      return os_failed("Bridge dest write", written.error());
    copied += *got;
    writeback.wrote(*got);
    if (job.progress) job.progress(copied, total);
  }

  if (copied_digest) {
    auto actual = copied_digest->finish_hex();
    if (!actual) return failed(std::move(actual.error()));
    // Returning here drops `output`, so the temporary is removed and an existing destination stays
    // as it was.
    if (*actual != expected) {
      return std::unexpected(TransferError::checksum_mismatch(std::move(expected), std::move(*actual)));
    }
  }
  // common_replace_failure maps the shared kinds first. Otherwise a Write step is reported as a
  // write and any other step as a rename.
  if (auto committed = output->commit(); !committed) {
    if (auto common = common_replace_failure(committed.error())) return std::unexpected(std::move(*common));
    const bool writing = committed.error().step == files::ReplaceError::Step::Write;
    return os_failed(writing ? "Bridge dest write" : "Bridge dest rename",
                     files::OsError{committed.error().os_errno});
  }
  return {};
}

constexpr std::string_view kBridgeTaskFailed = "Bridge task failed: ";

// The job is taken by value so the coroutine frame owns it, then moved into the pool closure.
runtime::Task<TransferResult> run_on_pool(CopyJob job) {
  auto body = [job = std::move(job)] { return bridge_copy(job); };
  co_return co_await on_blocking_pool(std::move(body), kBridgeTaskFailed);
}

}  // namespace

// buffer_size_ and verify_ read config_ after it is moved in, which relies on config_ being
// declared first; a zero buffer is accepted here and refused per call.
BridgeHandler::BridgeHandler(BridgeConfig config)
    : config_(std::move(config)),
      buffer_size_(config_.buffer_size.value_or(kDefaultBridgeBufferBytes)),
      verify_(config_.verify.value_or(true)) {}

runtime::Task<TransferResult> BridgeHandler::transfer(std::string source, std::string destination,
                                                      ProgressCallback progress,
                                                      Throttle* /*throttle*/) const {
  if (buffer_size_ == 0) co_return failed(std::string(kZeroBufferRefusal));
  // Captures by reference but runs at once inside or_out_of_memory. If building the job runs out
  // of memory, the fallback below gives "Bridge task failed: " plus std::bad_alloc's text.
  auto start = [&] {
    // The blocking task owns copies of everything it reads: an aborted transfer
    // may drop this frame while the pool thread still runs.
    CopyJob job{config_.source,
                config_.destination,
                buffer_size_,
                verify_,
                resolve(config_.source, source),
                resolve(config_.destination, destination),
                std::move(progress)};
    return run_on_pool(std::move(job));
  };
  auto out_of_memory = [] { return failed(fmt::format("{}{}", kBridgeTaskFailed, std::bad_alloc().what())); };
  co_return co_await runtime::or_out_of_memory(std::move(start), out_of_memory);
}

// Runs on the calling thread, and the buffer is allocated inside the guard. Running out of memory
// reads as "Bridge checksum read: " with ENOMEM's text.
std::expected<std::string, TransferError> BridgeHandler::calculate_checksum(const std::string& path) const {
  if (buffer_size_ == 0) return failed(std::string(kZeroBufferRefusal));
  return or_out_of_memory(
      [&]() -> std::expected<std::string, TransferError> {
        std::vector<char> buffer(buffer_size_);
        return hash_file(path, buffer, {"Bridge checksum open", "Bridge checksum read"});
      },
      [&] { return os_failed("Bridge checksum read", files::OsError{ENOMEM}); });
}

}  // namespace zyr::core::protocols
