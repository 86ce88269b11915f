#include "jobs/executor.hpp"

#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/exclusions.hpp"
#include "core/hooks.hpp"
#include "core/throttle.hpp"
#include "records/connection_fields.hpp"
#include "util/log.hpp"

namespace zyr::jobs {
namespace {

constexpr std::string_view kLogTarget = "zyr_agent::jobs::executor";

using core::TransferChange;
using core::TransferQueue;

// Holds an attempt's record live in the queue. Until the attempt records its
// outcome, any exit (an error return, or the frame unwinding because the task
// was aborted) marks the record failed, so no record stays Queued or Running
// and the next run of the job is not refused by it.
class LiveRecordGuard final {
 public:
  LiveRecordGuard(std::shared_ptr<TransferQueue> queue, std::string id)
      : queue_(std::move(queue)), id_(std::move(id)) {}
  ~LiveRecordGuard() {
    if (armed_) mark_failed(core::QueueError{core::QueueError::Cancelled{}}.display());
  }
  LiveRecordGuard(const LiveRecordGuard&) = delete;
  LiveRecordGuard& operator=(const LiveRecordGuard&) = delete;

  // Marks the record failed with `text` and returns `text`, the attempt's error.
  std::string fail(std::string text) {
    mark_failed(text);
    return text;
  }
  // The outcome is recorded; the record is no longer this attempt's business.
  void disarm() { armed_ = false; }

 private:
  void mark_failed(const std::string& message) noexcept {
    armed_ = false;
    try {
      // Refused when the record is no longer live; nothing more to do then.
      (void)queue_->update_transfer(id_, TransferChange::fail(message));
    } catch (...) {
    }
  }

  std::shared_ptr<TransferQueue> queue_;
  std::string id_;
  bool armed_ = true;
};

// The bytes a successful transfer moved: the size of the file on the local
// side, which is the source for every handler but an SFTP pull, whose local
// side is the destination. 0 when neither can be read.
std::uint64_t moved_bytes(const std::string& source, const std::string& destination) {
  std::error_code error;
  for (const std::string* path : {&source, &destination}) {
    const auto size = std::filesystem::file_size(*path, error);
    if (!error) return size;
  }
  return 0;
}

std::chrono::nanoseconds saturating_nanoseconds(std::uint64_t milliseconds) {
  constexpr auto kMaxMilliseconds =
      static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000);
  if (milliseconds > kMaxMilliseconds) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(milliseconds) * 1'000'000);
}

core::TransferRequest attempt_request(const ScheduledJob& job, const ExecutorOptions& options) {
  core::TransferRequest request;
  request.id = job.id;
  request.source = job.source;
  request.destination = job.destination;
  request.protocol = job.protocol;
  request.created_at = time::format_rfc3339_store(options.clock->wall());
  request.max_bandwidth_mbps = job.max_bandwidth_mbps;
  return request;
}

// What the job tells the handler of each attempt.
core::protocols::HandlerRequest handler_request(const ScheduledJob& job) {
  core::protocols::HandlerRequest request;
  request.source = job.source;
  request.destination = job.destination;
  records::copy_connection_fields(job, request);
  return request;
}

std::optional<std::int32_t> non_zero_exit(const core::HookOutcome& outcome) {
  if (const auto* failed = std::get_if<core::NonZeroExit>(&outcome)) return failed->exit_code;
  return std::nullopt;
}

runtime::Task<JobResult> run_job(std::shared_ptr<TransferQueue> queue, ScheduledJob job,
                                 std::optional<records::JobHooks> hooks, ExecutorOptions options) {
  if (job.exclude_patterns) {
    core::ExclusionMatcher matcher = core::parse_exclusion_patterns(*job.exclude_patterns);
    if (core::is_excluded(matcher, job.source)) {
      log::info(kLogTarget, "Job {} source '{}' is excluded by patterns, skipping transfer", job.id,
                job.source);
      co_return std::unexpected(fmt::format("Source excluded by exclusion patterns: {}", job.source));
    }
  }
  if (job.max_retries < 0)
    co_return std::unexpected(std::string("Job execution failed: max retries exceeded"));

  // Only ever read as 0: no handler reports progress into the record, so every
  // attempt copies the whole file. Kept so that a handler that does resumes.
  std::uint64_t checkpoint = 0;
  const core::protocols::ProgressCallback no_progress;
  // Every pass ends in a return except a retry, which needs attempt <
  // max_retries, so the increment cannot overflow.
  for (std::int32_t attempt = 0;; ++attempt) {
    const std::int64_t attempt_number = static_cast<std::int64_t>(attempt) + 1;
    const core::Transfer record = core::transfer_from_request(attempt_request(job, options));
    if (auto added = queue->add_transfer(record); !added) {
      co_return std::unexpected(fmt::format("Failed to add transfer to queue: {}", added.error().display()));
    }
    LiveRecordGuard guard(queue, record.id);

    if (auto started = queue->update_transfer(record.id, TransferChange::start()); !started) {
      co_return std::unexpected(
          guard.fail(fmt::format("Failed to start transfer: {}", started.error().display())));
    }

    if (hooks) {
      const core::HookOutcome outcome =
          co_await core::run_pre_transfer_hook(*hooks, record.id, job.source, job.destination);
      if (const auto code = non_zero_exit(outcome)) {
        co_return std::unexpected(
            guard.fail(fmt::format("Pre-transfer hook failed with exit code {}", *code)));
      }
    }

    auto handler = options.make_handler(job.protocol, handler_request(job));
    if (!handler) co_return std::unexpected(guard.fail(std::move(handler.error())));

    std::unique_ptr<core::Throttle> throttle;
    if (record.bandwidth_limit != -1) {
      throttle = std::make_unique<core::Throttle>(static_cast<std::uint64_t>(record.bandwidth_limit));
    }

    core::protocols::TransferResult result;
    if (attempt >= 1 && checkpoint != 0) {
      log::info(kLogTarget, "Resuming transfer from checkpoint offset: {}", checkpoint);
      result = co_await (*handler)->resume_transfer(job.source, job.destination, no_progress, throttle.get(),
                                                    checkpoint);
    } else {
      result = co_await (*handler)->transfer(job.source, job.destination, no_progress, throttle.get());
    }
    handler->reset();
    throttle.reset();

    if (result) {
      if (auto completed = queue->update_transfer(record.id, TransferChange::complete()); !completed) {
        co_return std::unexpected(
            guard.fail(fmt::format("Failed to complete transfer: {}", completed.error().display())));
      }
      guard.disarm();
      if (hooks) {
        const std::uint64_t bytes = moved_bytes(job.source, job.destination);
        const core::HookOutcome outcome =
            co_await core::run_post_transfer_hook(*hooks, record.id, job.source, job.destination, bytes);
        if (const auto code = non_zero_exit(outcome)) {
          log::warn(kLogTarget, "Post-transfer hook failed with exit code {}", *code);
        }
      }
      if (attempt >= 1) log::info(kLogTarget, "Job {} succeeded on attempt {}", job.id, attempt_number);
      co_return record.id;
    }

    const std::string error_text = result.error().display();
    if (attempt < job.max_retries && is_transient_error(error_text)) {
      log::warn(kLogTarget, "Job {} attempt {} failed with transient error: {}. Retrying...", job.id,
                attempt_number, error_text);
      if (const auto current = queue->get_transfer(record.id)) {
        checkpoint = current->bytes_transferred;
        log::info(kLogTarget, "Saved checkpoint offset: {} bytes for resume", checkpoint);
      }
      if (hooks) {
        const core::HookOutcome outcome =
            co_await core::run_on_failure_hook(*hooks, record.id, job.source, job.destination);
        if (const auto code = non_zero_exit(outcome)) {
          log::warn(kLogTarget, "On-failure hook failed with exit code {}", *code);
        }
      }
      (void)guard.fail(fmt::format("Attempt {} failed: {}", attempt_number, error_text));
      const std::uint64_t wait_ms = retry_backoff_ms(job.retry_backoff_ms, attempt);
      log::debug(kLogTarget, "Waiting {} before retry...", format_wait(wait_ms));
      co_await options.clock->sleep_for(saturating_nanoseconds(wait_ms));
      continue;
    }

    std::string final_text =
        attempt >= job.max_retries && job.max_retries > 0
            ? fmt::format("Transfer failed after {} attempts: {}", attempt_number, error_text)
            : fmt::format("Transfer failed: {}", error_text);
    if (hooks) {
      const core::HookOutcome outcome =
          co_await core::run_on_failure_hook(*hooks, record.id, job.source, job.destination);
      if (const auto code = non_zero_exit(outcome)) {
        log::warn(kLogTarget, "On-failure hook failed with exit code {}", *code);
      }
    }
    // The fresh record carries no message, so the dead letter reads "Max
    // retries exceeded"; the caller gets the real cause.
    (void)queue->move_to_dead_letter(record.id);
    guard.disarm();
    co_return std::unexpected(std::move(final_text));
  }
}

}  // namespace

runtime::Task<JobResult> execute_job(std::shared_ptr<TransferQueue> queue, ScheduledJob job,
                                     std::optional<records::JobHooks> hooks) {
  return execute_job(std::move(queue), std::move(job), std::move(hooks), ExecutorOptions{});
}

runtime::Task<JobResult> execute_job(std::shared_ptr<TransferQueue> queue, ScheduledJob job,
                                     std::optional<records::JobHooks> hooks, ExecutorOptions options) {
  // The one library failure that can reach here; the runtime's cancellation
  // passes on untouched.
  auto run = [&] { return run_job(std::move(queue), std::move(job), std::move(hooks), std::move(options)); };
  auto out_of_memory = [] { return std::unexpected(std::string("Job execution failed: out of memory")); };
  co_return co_await runtime::or_out_of_memory(std::move(run), out_of_memory);
}

bool is_transient_error(std::string_view error_text) {
  static constexpr std::string_view kTransientMarkers[] = {"timeout",
                                                           "timed out",
                                                           "connection reset",
                                                           "connection refused",
                                                           "network",
                                                           "temporary",
                                                           "unavailable",
                                                           "503",
                                                           "502",
                                                           "504",
                                                           "econnrefused",
                                                           "econnreset",
                                                           "etimedout",
                                                           "eagain",
                                                           "ewouldblock",
                                                           "broken pipe",
                                                           "host unreachable",
                                                           "no route to host"};
  // Unicode lower-casing as far as it can matter for these ASCII markers: ASCII
  // letters, and KELVIN SIGN (U+212A), the one other character whose lower case
  // is a lone ASCII letter. (U+0130 lowers to "i" plus a combining dot, which
  // no marker can contain.)
  constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";
  std::string lowered;
  lowered.reserve(error_text.size());
  for (std::size_t i = 0; i < error_text.size(); ++i) {
    if (error_text.substr(i, kKelvinSign.size()) == kKelvinSign) {
      lowered.push_back('k');
      i += kKelvinSign.size() - 1;
      continue;
    }
    const char c = error_text[i];
    lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  for (const std::string_view marker : kTransientMarkers) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::uint64_t retry_backoff_ms(std::uint64_t base_ms, std::int32_t attempt) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (base_ms == 0 || attempt <= 0) return base_ms;
  if (attempt >= 64) return kMax;
  if (base_ms > (kMax >> attempt)) return kMax;
  return base_ms << attempt;
}

std::string format_wait(std::uint64_t milliseconds) {
  if (milliseconds == 0) return "0ns";
  if (milliseconds < 1000) return fmt::format("{}ms", milliseconds);
  const std::uint64_t seconds = milliseconds / 1000;
  std::uint64_t fraction = milliseconds % 1000;
  if (fraction == 0) return fmt::format("{}s", seconds);
  int digits = 3;
  while (fraction % 10 == 0) {
    fraction /= 10;
    --digits;
  }
  return fmt::format("{}.{:0{}}s", seconds, fraction, digits);
}

}  // namespace zyr::jobs
