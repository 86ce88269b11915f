#pragma once
// Internal to the module: the one stream that the HTTP and WebSocket steps run
// over, TCP or TLS over TCP. Beast's operations are templates over the stream
// and the completion handler, and every one of them instantiated over TLS
// drags in Asio's SSL engine once more (over half a minute of code generation
// per operation). Over this stream each Beast operation is instantiated once
// for both kinds, and its reads and writes reach the real stream through a
// type-erased handler: the TCP and TLS operations below are compiled once, in
// plain_io.cpp and tls_io.cpp. The erasure costs one small allocation per
// read or write, next to a system call and, over TLS, a cipher.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "util/runtime/runtime.hpp"

namespace zyr::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using ErrorCode = boost::system::error_code;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
// The erased handler keeps the executor of the handler it holds: Asio 1.81's
// own executor of an erased handler cannot promise a non-blocking post, which
// the operations below require.
using IoHandler =
    asio::executor_binder<asio::any_completion_handler<void(ErrorCode, std::size_t)>, runtime::Executor>;
using EndHandler = asio::executor_binder<asio::any_completion_handler<void(ErrorCode)>, runtime::Executor>;

template <class Erased, class Handler>
asio::executor_binder<Erased, runtime::Executor> erase(Handler&& handler, const runtime::Executor& fallback) {
  const runtime::Executor executor = asio::get_associated_executor(handler, fallback);
  return asio::bind_executor(executor, Erased(std::forward<Handler>(handler)));
}

// The first non-empty buffers of a sequence, at most kMaxBuffers of them, by
// value: a read or write of "some" bytes may move fewer than were offered, so
// the rest is left to the caller's next call, as for any stream.
template <class Buffer>
class BufferList {
 public:
  static constexpr std::size_t kMaxBuffers = 16;

  template <class Sequence>
  explicit BufferList(const Sequence& sequence) {
    const auto end = asio::buffer_sequence_end(sequence);
    for (auto it = asio::buffer_sequence_begin(sequence); it != end && count_ < kMaxBuffers; ++it) {
      const Buffer buffer(*it);
      if (buffer.size() != 0) buffers_[count_++] = buffer;
    }
  }

  [[nodiscard]] const Buffer* begin() const { return buffers_.data(); }
  [[nodiscard]] const Buffer* end() const { return buffers_.data() + count_; }

 private:
  std::array<Buffer, kMaxBuffers> buffers_{};
  std::size_t count_ = 0;
};

using ReadBuffers = BufferList<asio::mutable_buffer>;
using WriteBuffers = BufferList<asio::const_buffer>;

// Each kind's operations, compiled once (plain_io.cpp, tls_io.cpp).
void read_some(beast::tcp_stream& stream, const ReadBuffers& buffers, IoHandler handler);
void write_some(beast::tcp_stream& stream, const WriteBuffers& buffers, IoHandler handler);
void teardown(beast::role_type role, beast::tcp_stream& stream, EndHandler handler);
void read_some(TlsStream& stream, const ReadBuffers& buffers, IoHandler handler);
void write_some(TlsStream& stream, const WriteBuffers& buffers, IoHandler handler);
void teardown(beast::role_type role, TlsStream& stream, EndHandler handler);

class AnyStream {
 public:
  using executor_type = runtime::Executor;

  // TLS with `context` when it is set, plain TCP otherwise.
  AnyStream(const runtime::Executor& executor, std::shared_ptr<ssl::context> context);
  AnyStream(const AnyStream&) = delete;
  AnyStream& operator=(const AnyStream&) = delete;
  ~AnyStream();

  [[nodiscard]] executor_type get_executor() noexcept;
  // The TCP connection under either kind: connect, deadlines, socket options.
  [[nodiscard]] beast::tcp_stream& tcp() noexcept;
  // The TLS layer, or null over plain TCP.
  [[nodiscard]] TlsStream* tls() noexcept { return secure_ ? &*secure_ : nullptr; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const ReadBuffers& list) {
          start_read(list, erase<IoHandler::target_type>(std::move(handler), get_executor()));
        },
        token, ReadBuffers(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const WriteBuffers& list) {
          start_write(list, erase<IoHandler::target_type>(std::move(handler), get_executor()));
        },
        token, WriteBuffers(buffers));
  }

  // The end of the connection after a WebSocket close (Beast's teardown of
  // the stream underneath).
  void start_teardown(beast::role_type role, EndHandler handler);
  void close();

 private:
  void start_read(const ReadBuffers& buffers, IoHandler handler);
  void start_write(const WriteBuffers& buffers, IoHandler handler);

  std::shared_ptr<ssl::context> context_;  // declared first: it must outlive the TLS stream
  std::optional<beast::tcp_stream> plain_;
  std::optional<TlsStream> secure_;
};

// Found by Beast's WebSocket operations through argument-dependent lookup.
template <class TeardownHandler>
void async_teardown(beast::role_type role, AnyStream& stream, TeardownHandler&& handler) {
  stream.start_teardown(
      role, erase<EndHandler::target_type>(std::forward<TeardownHandler>(handler), stream.get_executor()));
}

// Beast closes the lowest layer this way when a WebSocket deadline passes.
inline void beast_close_socket(AnyStream& stream) {
  stream.close();
}

}  // namespace zyr::net::detail
