// The precompiled header of the runtime and of every target that links it:
// the modules' one, and the Asio headers that runtime.hpp includes (some 300
// files, about a second of parsing for each file that includes runtime.hpp).
// Every target that links the runtime gets BOOST_ASIO_SEPARATE_COMPILATION
// and BOOST_ASIO_NO_DEPRECATED from it, so they all see these headers alike.

#include "precompiled.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
