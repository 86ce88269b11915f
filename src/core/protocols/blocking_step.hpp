#pragma once
// How the handlers run their file and network calls: one step at a time on the
// runtime's blocking pool, never on an executor thread. Opening or reading a
// local source may wait for as long as the source likes (a FIFO without a
// writer, a stalled network file system); on the pool that wait holds up no
// task, and an abort of the awaiting task ends the await at once: the step's
// result is dropped when it returns, and no later step starts. A step owns
// everything it uses (capture values, see spawn_blocking) and checks
// runtime::stop_requested() between its own longer phases.

#include <errno.h>

#include <expected>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/protocols/handler.hpp"
#include "util/out_of_memory.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::core::protocols {

// What an abnormal end of a step reads as (the pool could not run it, or it
// threw): TransferFailed "<prefix><the runtime's description>". The remote
// protocols say "Blocking task error: ", the bridge "Bridge task failed: ".
inline constexpr std::string_view kBlockingTaskError = "Blocking task error: ";

// Runs `step` (returning std::expected<T, TransferError>) on the blocking pool
// and completes with its outcome: Io ENOMEM when memory ran out inside it, and
// TransferFailed `abnormal_end` + the runtime's description when the pool could
// not run it or it threw. `abnormal_end` must outlive the await (a literal).
// Name the step before the co_await (runtime.hpp explains why).
template <typename Step>
runtime::Task<std::invoke_result_t<Step&>> on_blocking_pool(
    Step step, std::string_view abnormal_end = kBlockingTaskError) {
  using Outcome = std::invoke_result_t<Step&>;
  auto guarded = [step = std::move(step)]() mutable -> Outcome {
    return or_out_of_memory(step, [] { return std::unexpected(TransferError::io(ENOMEM)); });
  };
  auto outcome = co_await runtime::spawn_blocking(std::move(guarded));
  if (!outcome) {
    co_return std::unexpected(
        TransferError::transfer_failed(fmt::format("{}{}", abnormal_end, outcome.error().display())));
  }
  co_return std::move(*outcome);
}

}  // namespace zyr::core::protocols
