#pragma once
// Allocation failure is the one library exception that any function of ours can
// meet. Where it would leave a function that reports its failures as values, it
// becomes that function's own error value instead of crossing the boundary:
//   return or_out_of_memory([&] { return parse(text); },
//                           [] { return std::unexpected(out_of_memory_error()); });
// Every other exception passes on untouched. The coroutine form is
// runtime::or_out_of_memory.

#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace zyr {

template <typename Body, typename Fallback>
auto or_out_of_memory(Body&& body, Fallback&& fallback) -> std::invoke_result_t<Body&&> {
  try {
    return std::invoke(std::forward<Body>(body));
  } catch (const std::bad_alloc&) {
    return std::invoke(std::forward<Fallback>(fallback));
  }
}

}  // namespace zyr
