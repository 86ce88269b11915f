// The precompiled header of the net module alone: the runtime's one, and the
// Asio SSL and Beast headers that its stream and WebSocket files parse
// (several seconds each). No other target sees these headers.

#include "precompiled_runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
