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
#include "util/out_of_memory.hpp"

namespace zyr::jobs {
namespace {

constexpr std::string_view kLogTarget = "zyr_agent::jobs::executor";

using core::TransferChange;
using core::TransferQueue;

// Holds an attempt's record live in the queue. Once armed, until the attempt
// records its outcome, any exit (an error return, or the frame unwinding
// because the task was aborted or memory ran out) marks the record failed, so
// no record stays Queued or Running and the next run of the job is not
// refused by it. A record it cannot mark is reported in the log. A move hands
// that duty to the new guard.
class LiveRecordGuard final {
 public:
  // Disarmed: made before the record is added, so that arming it once the
  // record is in the queue cannot fail.
  LiveRecordGuard(std::shared_ptr<TransferQueue> queue, std::string id)
      : queue_(std::move(queue)), id_(std::move(id)) {}
  ~LiveRecordGuard() {
    if (armed_) mark_failed([] { return core::QueueError{core::QueueError::Cancelled{}}.display(); });
  }
  LiveRecordGuard(LiveRecordGuard&& other) noexcept
      : queue_(std::move(other.queue_)),
        id_(std::move(other.id_)),
        armed_(std::exchange(other.armed_, false)) {}
  LiveRecordGuard(const LiveRecordGuard&) = delete;
  LiveRecordGuard& operator=(const LiveRecordGuard&) = delete;
  LiveRecordGuard& operator=(LiveRecordGuard&&) = delete;

  // The record is in the queue: from now on it is this attempt's to end.
  void arm() noexcept { armed_ = true; }
  // Marks the record failed with `text` and returns `text`, the attempt's error.
  std::string fail(std::string text) {
    mark_failed([&] { return text; });
    return text;
  }
  // The outcome is recorded; the record is no longer this attempt's business.
  void disarm() noexcept { armed_ = false; }

 private:
  // `message()` gives the text; it runs where running out of memory is
  // reported like a refused update.
  template <typename Message>
  void mark_failed(Message message) noexcept {
    armed_ = false;
    const auto marked =
        or_out_of_memory([&] { return queue_->update_transfer(id_, TransferChange::fail(message())); },
                         [] {
                           return std::expected<core::Transfer, core::QueueError>(
                               std::unexpect, core::QueueError::out_of_memory());
                         });
    if (marked || no_longer_live(marked.error())) return;
    // The report needs memory too; without it, it is lost like any log event
    // that cannot be built.
    or_out_of_memory(
        [&] {
          log::error(kLogTarget, "Could not mark transfer {} failed: {}", id_, marked.error().display());
        },
        [] {});
  }

  // Refusals that mean the record has already left the live states (or the
  // queue): nothing is left undone then.
  static bool no_longer_live(const core::QueueError& error) {
    return std::holds_alternative<core::QueueError::InvalidState>(error.value) ||
           std::holds_alternative<core::QueueError::NotFound>(error.value);
  }

  std::shared_ptr<TransferQueue> queue_;
  std::string id_;
  bool armed_ = false;
};

// An attempt whose record is in the queue and started, with the guard that
// holds it live until the outcome is recorded.
struct LiveAttempt {
  core::Transfer record;
  LiveRecordGuard guard;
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

// The warning a hook whose outcome changes nothing leaves in the log: its
// non-zero exit, or its end by the stop.
void warn_about_hook(std::string_view hook, const core::HookOutcome& outcome) {
  if (const auto code = non_zero_exit(outcome)) {
    log::warn(kLogTarget, "{} hook failed with exit code {}", hook, *code);
  } else if (std::holds_alternative<core::HookStopped>(outcome)) {
    log::warn(kLogTarget, "{} hook ended by the stop", hook);
  }
}

// Why the job makes no attempt at all, when it makes none.
std::optional<std::string> refusal_before_attempts(const ScheduledJob& job) {
  if (job.exclude_patterns) {
    core::ExclusionMatcher matcher = core::parse_exclusion_patterns(*job.exclude_patterns);
    if (core::is_excluded(matcher, job.source)) {
      log::info(kLogTarget, "Job {} source '{}' is excluded by patterns, skipping transfer", job.id,
                job.source);
      return fmt::format("Source excluded by exclusion patterns: {}", job.source);
    }
  }
  if (job.max_retries < 0) return std::string("Job execution failed: max retries exceeded");
  return std::nullopt;
}

// Adds the attempt's record to the queue and starts it; the guard holds the
// record from the moment it is in the queue, so a refused start fails it.
std::expected<LiveAttempt, std::string> add_and_start(const std::shared_ptr<TransferQueue>& queue,
                                                      const ScheduledJob& job,
                                                      const ExecutorOptions& options) {
  core::Transfer record = core::transfer_from_request(attempt_request(job, options));
  LiveRecordGuard guard(queue, record.id);
  if (auto added = queue->add_transfer(record); !added) {
    return std::unexpected(fmt::format("Failed to add transfer to queue: {}", added.error().display()));
  }
  guard.arm();
  if (auto started = queue->update_transfer(record.id, TransferChange::start()); !started) {
    return std::unexpected(
        guard.fail(fmt::format("Failed to start transfer: {}", started.error().display())));
  }
  return LiveAttempt{std::move(record), std::move(guard)};
}

// Records the attempt's success and releases its guard; a refused completion
// fails the record instead, and its text is the attempt's error.
std::expected<void, std::string> record_completion(TransferQueue& queue, LiveAttempt& attempt) {
  if (auto completed = queue.update_transfer(attempt.record.id, TransferChange::complete()); !completed) {
    return std::unexpected(
        attempt.guard.fail(fmt::format("Failed to complete transfer: {}", completed.error().display())));
  }
  attempt.guard.disarm();
  return {};
}

// The offset a retry resumes from: a non-zero checkpoint; absent for a first
// attempt and without one, which copy the whole file.
std::optional<std::uint64_t> resume_offset(std::int32_t attempt, std::uint64_t checkpoint) {
  if (attempt < 1 || checkpoint == 0) return std::nullopt;
  log::info(kLogTarget, "Resuming transfer from checkpoint offset: {}", checkpoint);
  return checkpoint;
}

// The offset the next attempt may resume from: what the failed record had
// moved, or `previous` when the record can no longer be read.
std::uint64_t saved_checkpoint(const TransferQueue& queue, const std::string& transfer_id,
                               std::uint64_t previous) {
  const auto current = queue.get_transfer(transfer_id);
  if (!current) {
    log::warn(kLogTarget, "Could not read transfer {}: {}", transfer_id, current.error().display());
    return previous;
  }
  if (!*current) return previous;
  const std::uint64_t bytes = (*current)->bytes_transferred;
  log::info(kLogTarget, "Saved checkpoint offset: {} bytes for resume", bytes);
  return bytes;
}

// The wait before the retry that follows `attempt`.
std::chrono::nanoseconds retry_wait(const ScheduledJob& job, std::int32_t attempt) {
  const std::uint64_t wait_ms = retry_backoff_ms(job.retry_backoff_ms, attempt);
  log::debug(kLogTarget, "Waiting {} before retry...", format_wait(wait_ms));
  return saturating_nanoseconds(wait_ms);
}

std::string final_failure_text(const ScheduledJob& job, std::int32_t attempt, const std::string& error_text) {
  const std::int64_t attempt_number = static_cast<std::int64_t>(attempt) + 1;
  return attempt >= job.max_retries && job.max_retries > 0
             ? fmt::format("Transfer failed after {} attempts: {}", attempt_number, error_text)
             : fmt::format("Transfer failed: {}", error_text);
}

// The steps of an attempt that suspend. Awaiting a task is itself a point
// where a pending abort throws, so each helper is awaited only where its step
// suspends and does nothing with an effect before it awaits that step: what an
// aborted attempt has done when it unwinds is what its steps did.

// The failure text when the pre-transfer hook exits non-zero or the stop ends
// it; nothing else stops the attempt.
runtime::Task<std::optional<std::string>> pre_transfer_hook(records::JobHooks hooks, std::string transfer_id,
                                                            std::string source, std::string destination,
                                                            core::HookStopPtr stop) {
  const core::HookOutcome outcome = co_await core::run_pre_transfer_hook(
      std::move(hooks), std::move(transfer_id), std::move(source), std::move(destination), std::move(stop));
  if (const auto code = non_zero_exit(outcome)) {
    co_return fmt::format("Pre-transfer hook failed with exit code {}", *code);
  }
  if (std::holds_alternative<core::HookStopped>(outcome))
    co_return std::string("Pre-transfer hook ended by the stop");
  co_return std::nullopt;
}

// Runs after a completed transfer with the bytes it moved; a non-zero exit or
// an end by the stop is only a warning.
runtime::Task<void> post_transfer_hook(records::JobHooks hooks, std::string transfer_id, std::string source,
                                       std::string destination, core::HookStopPtr stop) {
  const std::uint64_t bytes = moved_bytes(source, destination);
  const core::HookOutcome outcome =
      co_await core::run_post_transfer_hook(std::move(hooks), std::move(transfer_id), std::move(source),
                                            std::move(destination), bytes, std::move(stop));
  warn_about_hook("Post-transfer", outcome);
}

// Runs after a failed transfer, whether it is retried or not; a non-zero exit
// or an end by the stop is only a warning.
runtime::Task<void> on_failure_hook(records::JobHooks hooks, std::string transfer_id, std::string source,
                                    std::string destination, core::HookStopPtr stop) {
  const core::HookOutcome outcome = co_await core::run_on_failure_hook(
      std::move(hooks), std::move(transfer_id), std::move(source), std::move(destination), std::move(stop));
  warn_about_hook("On-failure", outcome);
}

// One transfer by `handler`, which lives until it ends.
runtime::Task<core::protocols::TransferResult> transfer_or_resume(HandlerPtr handler, std::string source,
                                                                  std::string destination,
                                                                  std::int64_t bandwidth_limit,
                                                                  std::optional<std::uint64_t> offset) {
  std::unique_ptr<core::Throttle> throttle;
  if (bandwidth_limit != -1) {
    throttle = std::make_unique<core::Throttle>(static_cast<std::uint64_t>(bandwidth_limit));
  }
  const core::protocols::ProgressCallback no_progress;
  if (offset) {
    co_return co_await handler->resume_transfer(std::move(source), std::move(destination), no_progress,
                                                throttle.get(), *offset);
  }
  co_return co_await handler->transfer(std::move(source), std::move(destination), no_progress,
                                       throttle.get());
}

runtime::Task<JobResult> run_job(std::shared_ptr<TransferQueue> queue, ScheduledJob job,
                                 std::optional<records::JobHooks> hooks, ExecutorOptions options) {
  if (auto refusal = refusal_before_attempts(job)) co_return std::unexpected(std::move(*refusal));

  // Only ever read as 0: no handler reports progress into the record, so every
  // attempt copies the whole file. Kept so that a handler that does resumes.
  std::uint64_t checkpoint = 0;
  // Every pass ends in a return except a retry, which needs attempt <
  // max_retries, so the increment cannot overflow.
  for (std::int32_t attempt = 0;; ++attempt) {
    const std::int64_t attempt_number = static_cast<std::int64_t>(attempt) + 1;
    auto live = add_and_start(queue, job, options);
    if (!live) co_return std::unexpected(std::move(live.error()));
    const core::Transfer& record = live->record;
    LiveRecordGuard& guard = live->guard;

    if (hooks) {
      std::optional<std::string> refused =
          co_await pre_transfer_hook(*hooks, record.id, job.source, job.destination, options.hook_stop);
      if (refused) co_return std::unexpected(guard.fail(std::move(*refused)));
    }

    auto handler = options.make_handler(job.protocol, handler_request(job));
    if (!handler) co_return std::unexpected(guard.fail(std::move(handler.error())));
    const core::protocols::TransferResult result =
        co_await transfer_or_resume(std::move(*handler), job.source, job.destination, record.bandwidth_limit,
                                    resume_offset(attempt, checkpoint));

    if (result) {
      if (auto completed = record_completion(*queue, *live); !completed) {
        co_return std::unexpected(std::move(completed.error()));
      }
      if (hooks)
        co_await post_transfer_hook(*hooks, record.id, job.source, job.destination, options.hook_stop);
      if (attempt >= 1) log::info(kLogTarget, "Job {} succeeded on attempt {}", job.id, attempt_number);
      co_return record.id;
    }

    const std::string error_text = result.error().display();
    if (attempt < job.max_retries && is_transient_error(error_text)) {
      log::warn(kLogTarget, "Job {} attempt {} failed with transient error: {}. Retrying...", job.id,
                attempt_number, error_text);
      checkpoint = saved_checkpoint(*queue, record.id, checkpoint);
      if (hooks) co_await on_failure_hook(*hooks, record.id, job.source, job.destination, options.hook_stop);
      (void)guard.fail(fmt::format("Attempt {} failed: {}", attempt_number, error_text));
      co_await options.clock->sleep_for(retry_wait(job, attempt));
      continue;
    }

    std::string final_text = final_failure_text(job, attempt, error_text);
    if (hooks) co_await on_failure_hook(*hooks, record.id, job.source, job.destination, options.hook_stop);
    // The fresh record carries no message, so the dead letter reads "Max
    // retries exceeded"; the caller gets the real cause. A record the dead
    // letters could not take is still the guard's to fail.
    if (!queue->move_to_dead_letter(record.id)) co_return std::unexpected(guard.fail(std::move(final_text)));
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
