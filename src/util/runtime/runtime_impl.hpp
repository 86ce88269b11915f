#pragma once
// Template bodies of runtime.hpp; include runtime.hpp, not this file.

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "util/runtime/runtime.hpp"

namespace zyr::runtime {
namespace detail {

// Runs `job` on the blocking pool of the calling task's execution context and
// completes when it has returned. The error says why the pool could not run it
// (it is shutting down or out of resources). `job` must not throw.
[[nodiscard]] Task<std::expected<void, JoinError>> run_on_pool(std::move_only_function<void()> job);

// Makes stop_requested() read `flag` on this thread while it lives.
class StopScope final {
 public:
  explicit StopScope(const std::atomic<bool>* flag) noexcept;
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

// Raises the flag when the awaiting frame goes before the job has returned:
// the frame of an aborted task is unwound, that of a finished one is not.
struct StopOnUnwind final {
  std::shared_ptr<std::atomic<bool>> flag;
  bool returned = false;
  ~StopOnUnwind() {
    if (!returned) flag->store(true, std::memory_order_relaxed);
  }
};

// The JoinError for the exception being handled; call only inside a catch block.
JoinError join_error_from_current_exception() noexcept;

// `out` outlives the task: block_on waits for it.
template <typename T>
Task<void> store_into(Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

}  // namespace detail

template <typename T>
T Runtime::block_on(Task<T> main) {
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    run_root(std::move(main), error);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> value;
    run_root(detail::store_into(std::move(main), value), error);
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
}

template <typename F>
[[nodiscard]] Task<std::expected<std::invoke_result_t<F>, JoinError>> spawn_blocking(F fn) {
  using Value = std::invoke_result_t<F>;
  static_assert(!std::is_reference_v<Value>, "a blocking job returns a value, not a reference");
  using Outcome = std::expected<Value, JoinError>;

  // Shared with the job, which may outlive this frame when the task is aborted.
  auto outcome = std::make_shared<std::optional<Outcome>>();
  detail::StopOnUnwind stop{std::make_shared<std::atomic<bool>>(false)};
  std::move_only_function<void()> job = [fn = std::move(fn), outcome, flag = stop.flag]() mutable noexcept {
    const detail::StopScope scope(flag.get());
    try {
      if constexpr (std::is_void_v<Value>) {
        std::invoke(std::move(fn));
        outcome->emplace();
      } else {
        outcome->emplace(std::invoke(std::move(fn)));
      }
    } catch (...) {
      outcome->emplace(std::unexpect, detail::join_error_from_current_exception());
    }
  };
  auto ran = co_await detail::run_on_pool(std::move(job));
  stop.returned = true;
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  co_return std::move(**outcome);
}

template <typename Start, typename Fallback>
std::invoke_result_t<Start&> or_out_of_memory(Start start, Fallback fallback) {
  try {
    co_return co_await start();
  } catch (const std::bad_alloc&) {
  }
  co_return fallback();  // a coroutine may not co_await inside a handler
}

}  // namespace zyr::runtime
