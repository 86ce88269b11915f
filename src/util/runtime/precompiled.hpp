#pragma once
// Precompiled once per target that builds on the runtime: the Asio coroutine
// headers that every task-using file pulls in through runtime.hpp cost seconds
// per translation unit otherwise. Only headers that change with the toolchain
// belong here, never the project's own.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
