#pragma once
// The job executor: runs one job once as tracked transfer attempts.
//
// An execution checks the job's source against its exclusion patterns, then
// makes up to max_retries + 1 attempts. Each attempt is a Transfer record in the
// queue (the job's id when that is a UUID, so every attempt and run of a job
// uses one id), started, wrapped in the job's hooks when the caller passed them,
// and carried out by the handler the registry makes for the job's protocol. A transient failure is
// retried after retry_backoff_ms × 2^attempt ms; any other failure, or the last
// one, sends the record to the dead-letter map. Log target
// zyr_agent::jobs::executor. The executor only reads the job and writes no
// database row.
//
// Every attempt that ends early after its record was added (start refused,
// pre-transfer hook failed, no handler, completion refused, the task aborted)
// marks that record failed, so no record stays live and a later run of the job
// is never refused by one that was left behind.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/hooks.hpp"
#include "core/protocols/handler.hpp"
#include "core/protocols/registry.hpp"
#include "core/queue.hpp"
#include "jobs/job_records.hpp"
#include "records/job_hooks.hpp"
#include "util/runtime/runtime.hpp"
#include "util/time.hpp"

namespace zyr::jobs {

using HandlerPtr = std::unique_ptr<core::protocols::ProtocolHandler>;

// The seams of an execution, with the real implementations as defaults.
struct ExecutorOptions {
  // Makes each attempt's handler from the job's protocol and fields; the error
  // is the attempt's final text. Tests replace it to see what a handler was made
  // from or to script its results. Default: the registry.
  std::function<std::expected<HandlerPtr, std::string>(std::string_view protocol,
                                                       const core::protocols::HandlerRequest& request)>
      make_handler = core::protocols::make_handler;
  // Its sleep_for is the wait before a retry (suspends the task); its wall time
  // is the created_at of each attempt's record.
  std::shared_ptr<const Clock> clock = runtime::system_clock();
  // Ends the job's hooks once requested (core::HookStop) while the execution
  // goes on: a pre-transfer hook so ended fails its attempt, a post-transfer or
  // on-failure one leaves a warning. Default: none; only an abort ends a hook.
  core::HookStopPtr hook_stop;
};

// The id of the successful attempt's Transfer (hyphenated lower case), or an
// error text for people: "Source excluded by exclusion patterns: {}", "Failed
// to add transfer to queue: {}", "Failed to start transfer: {}", "Pre-transfer
// hook failed with exit code {}", "Pre-transfer hook ended by the stop", "SFTP
// protocol requires host and username credentials: {}", "FTP protocol requires
// host and username credentials: {}", "Failed to get protocol handler: {}",
// "Failed to complete transfer: {}", "Transfer failed after {} attempts: {}",
// "Transfer failed: {}" or "Job execution failed: max retries exceeded".
// Nothing is logged when the job fails for good.
using JobResult = std::expected<std::string, std::string>;

// Runs `job` once on `queue`, with `hooks` around each attempt when present
// (none run otherwise). Runs inside the caller's task and spawns nothing; holds
// no queue lock while a hook runs, the handler transfers or it sleeps. The
// three-argument form uses the default options.
[[nodiscard]] runtime::Task<JobResult> execute_job(std::shared_ptr<core::TransferQueue> queue,
                                                   ScheduledJob job, std::optional<records::JobHooks> hooks);
[[nodiscard]] runtime::Task<JobResult> execute_job(std::shared_ptr<core::TransferQueue> queue,
                                                   ScheduledJob job, std::optional<records::JobHooks> hooks,
                                                   ExecutorOptions options);

// True when the text, lower-cased, contains one of "timeout", "timed out",
// "connection reset", "connection refused", "network", "temporary",
// "unavailable", "503", "502", "504", "econnrefused", "econnreset",
// "etimedout", "eagain", "ewouldblock", "broken pipe", "host unreachable",
// "no route to host". Pure.
bool is_transient_error(std::string_view error_text);

// retry_backoff_ms × 2^attempt in milliseconds, saturating at the largest
// 64-bit value instead of wrapping (a zero base stays zero).
std::uint64_t retry_backoff_ms(std::uint64_t base_ms, std::int32_t attempt);

// The compact form of a wait: "0ns"; below one second whole milliseconds
// ("500ms"); from one second up whole seconds and a decimal fraction without
// trailing zeros ("1s", "1.5s").
std::string format_wait(std::uint64_t milliseconds);

}  // namespace zyr::jobs
