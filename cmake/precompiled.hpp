// The precompiled header of every module library, built once (for zyr_util)
// and shared: the standard library and fmt headers that most files include.
// Only headers that every target compiles alike belong here: a definition on
// some targets' command lines that changes what one of them declares would
// make g++ refuse the shared header there (-Winvalid-pch, an error with
// -Werror). Asio, Beast and the other heavy libraries stay out: they are
// included only by the files that drive them. Sources keep their own includes;
// this header only makes them cheap.

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
