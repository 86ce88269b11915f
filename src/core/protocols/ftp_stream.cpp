#include "core/protocols/ftp_stream.hpp"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "crypto/openssl_error.hpp"
#include "crypto/tls_client_context.hpp"
#include "util/out_of_memory.hpp"

namespace zyr::core::protocols {
namespace {

using Clock = std::chrono::steady_clock;

// Where a TLS connection keeps the sessions its server issues. TLS 1.3 servers
// send their tickets after the handshake, so the session to resume is only
// known once they have been read; OpenSSL hands each one to keep_new_session.
struct SessionKeeper {
  FtpTlsSession latest;
};

int keep_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* keeper = static_cast<SessionKeeper*>(SSL_get_app_data(ssl));
  if (keeper == nullptr) return 0;
  // No exception may cross OpenSSL. A session that cannot be kept for lack of
  // memory has already been released by shared_ptr through its deleter, so
  // the reference is consumed either way; the next data connection then makes
  // a full handshake, which a server that insists on resumption refuses with
  // its own reply.
  or_out_of_memory([&] { keeper->latest = FtpTlsSession(session, SSL_SESSION_free); }, [] {});
  return 1;
}

// The text of a failed TLS step, with the certificate check's verdict when the
// chain or the host name was refused.
std::string tls_failure_text(const SSL* ssl) {
  std::string text = crypto::openssl_error("TLS failure");
  if (auto refusal = crypto::peer_refusal(*ssl)) text += fmt::format(": {}", *refusal);
  return text;
}

// OpenSSL writes to its socket with write(2), which raises SIGPIPE when the
// peer has gone; that would end the process. While one of these lives, the
// calling thread blocks SIGPIPE, and a SIGPIPE raised meanwhile is consumed
// (EPIPE is reported by the call itself).
class SigpipeBlock final {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeBlock() {
    if (!was_pending_ && sigismember(&previous_, SIGPIPE) != 1) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec no_wait{};
        while (sigtimedwait(&pipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t previous_{};
  bool was_pending_ = false;
};

// Waits until `fd` is ready for `events`, or fails with ETIMEDOUT's text at
// the deadline.
std::expected<void, FtpError> wait_ready(int fd, short events, FtpDeadline deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::unexpected(FtpError::connection_os(ETIMEDOUT));
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    // An error or hang-up condition also ends the wait: the next call on the
    // socket reports it.
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return std::unexpected(FtpError::connection_os(errno));
  }
}

// After an OpenSSL call on a non-blocking socket returned `result` (errno as it
// was then in `call_errno`): waits for what the call needs, or fails.
std::expected<void, FtpError> await_tls(SSL* ssl, int fd, int result, int call_errno, FtpDeadline deadline) {
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
      return wait_ready(fd, POLLIN, deadline);
    case SSL_ERROR_WANT_WRITE:
      return wait_ready(fd, POLLOUT, deadline);
    case SSL_ERROR_ZERO_RETURN:
      return std::unexpected(FtpError::connection("the server closed the TLS connection"));
    case SSL_ERROR_SYSCALL: {
      std::string queued = crypto::openssl_error("");
      if (queued.empty() && call_errno != 0) return std::unexpected(FtpError::connection_os(call_errno));
      return std::unexpected(FtpError::secure(queued.empty() ? "unexpected end of the connection" : queued));
    }
    default:
      return std::unexpected(FtpError::secure(tls_failure_text(ssl)));
  }
}

std::expected<files::UniqueFd, FtpError> connect_socket(const sockaddr* address, socklen_t length,
                                                        std::chrono::milliseconds timeout) {
  files::UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.is_open()) return std::unexpected(FtpError::connection_os(errno));
  const FtpDeadline deadline = Clock::now() + timeout;
  // A non-blocking connect interrupted by a signal goes on in the background,
  // exactly like one in progress.
  if (::connect(fd.get(), address, length) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(FtpError::connection_os(errno));
    if (auto ready = wait_ready(fd.get(), POLLOUT, deadline); !ready) return std::unexpected(ready.error());
    int failure = 0;
    socklen_t failure_length = sizeof failure;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &failure, &failure_length) != 0) failure = errno;
    if (failure != 0) return std::unexpected(FtpError::connection_os(failure));
  }
  // Commands and replies are small and alternate: Nagle's delay only slows them.
  const int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

}  // namespace

struct FtpStream::Tls {
  SSL* ssl = nullptr;
  SessionKeeper keeper;
  Tls() = default;
  Tls(const Tls&) = delete;
  Tls& operator=(const Tls&) = delete;
  // Without SSL_shutdown: see ~FtpStream.
  ~Tls() { SSL_free(ssl); }
};

std::expected<FtpTlsConnector, std::string> FtpTlsConnector::create() {
  auto made = crypto::make_tls_client_context();
  if (!made) return std::unexpected(std::move(made.error()));
  std::shared_ptr<ssl_ctx_st> context(std::move(*made));
  SSL_CTX* raw = context.get();
  // Client-side caching must be on for OpenSSL to report new sessions; we keep
  // them per connection (SessionKeeper), not in the context.
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(raw, keep_new_session);
  return FtpTlsConnector(std::move(context));
}

FtpStream::FtpStream(files::UniqueFd fd, const sockaddr_storage& peer) : fd_(std::move(fd)), peer_(peer) {}
FtpStream::FtpStream(FtpStream&& other) noexcept = default;
FtpStream& FtpStream::operator=(FtpStream&& other) noexcept = default;
FtpStream::~FtpStream() = default;

std::expected<FtpStream, FtpError> FtpStream::connect(const std::string& host, std::uint16_t port,
                                                      std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int failure = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); failure != 0) {
    if (failure == EAI_SYSTEM) return std::unexpected(FtpError::connection_os(errno));
    return std::unexpected(FtpError::connection(
        fmt::format("failed to look up address information: {}", ::gai_strerror(failure))));
  }
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
  FtpError last = FtpError::connection("no address found");
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    auto fd = connect_socket(address->ai_addr, address->ai_addrlen, timeout);
    if (!fd) {
      last = std::move(fd.error());
      continue;
    }
    sockaddr_storage peer{};
    std::memcpy(&peer, address->ai_addr, std::min<std::size_t>(address->ai_addrlen, sizeof peer));
    return FtpStream(std::move(*fd), peer);
  }
  return std::unexpected(std::move(last));
}

std::expected<FtpStream, FtpError> FtpStream::connect_to(const sockaddr_storage& peer, std::uint16_t port,
                                                         std::chrono::milliseconds timeout) {
  sockaddr_storage target = peer;
  socklen_t length = 0;
  if (target.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&target)->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (target.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&target)->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    return std::unexpected(FtpError::connection_os(EAFNOSUPPORT));
  }
  auto fd = connect_socket(reinterpret_cast<const sockaddr*>(&target), length, timeout);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return FtpStream(std::move(*fd), target);
}

bool FtpStream::is_tls() const {
  return tls_ != nullptr;
}

std::expected<void, FtpError> FtpStream::start_tls(const FtpTlsConnector& connector, std::string_view host,
                                                   const FtpTlsSession& resume, bool keep_sessions,
                                                   FtpDeadline deadline) {
  if (tls_) return std::unexpected(FtpError::secure("TLS is already on for this connection"));
  ERR_clear_error();
  auto tls = std::make_unique<Tls>();
  tls->ssl = SSL_new(connector.context_.get());
  if (tls->ssl == nullptr)
    return std::unexpected(FtpError::secure(crypto::openssl_error("cannot create a TLS session")));
  SSL* ssl = tls->ssl;
  if (SSL_set_fd(ssl, fd_.get()) != 1)
    return std::unexpected(FtpError::secure(crypto::openssl_error("SSL_set_fd")));

  if (auto named = crypto::expect_peer(*ssl, std::string(host)); !named)
    return std::unexpected(FtpError::secure(std::move(named.error())));
  if (resume && SSL_set_session(ssl, resume.get()) != 1) {
    return std::unexpected(FtpError::secure(crypto::openssl_error("cannot offer the TLS session")));
  }
  if (keep_sessions) SSL_set_app_data(ssl, &tls->keeper);

  const SigpipeBlock no_sigpipe;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int result = SSL_connect(ssl);
    if (result == 1) break;
    if (auto waited = await_tls(ssl, fd_.get(), result, errno, deadline); !waited) {
      return std::unexpected(std::move(waited.error()));
    }
  }
  tls_ = std::move(tls);
  return {};
}

FtpTlsSession FtpStream::session() const {
  if (!tls_) return {};
  if (tls_->keeper.latest) return tls_->keeper.latest;
  SSL_SESSION* current = SSL_get1_session(tls_->ssl);
  if (current == nullptr) return {};
  return FtpTlsSession(current, SSL_SESSION_free);
}

std::expected<std::size_t, FtpError> FtpStream::read_some(std::span<char> buffer, FtpDeadline deadline) {
  if (buffer.empty()) return 0;
  if (tls_) {
    const SigpipeBlock no_sigpipe;
    for (;;) {
      std::size_t got = 0;
      // SSL_get_error reads the queue: it must hold only this call's errors.
      ERR_clear_error();
      errno = 0;
      const int result = SSL_read_ex(tls_->ssl, buffer.data(), buffer.size(), &got);
      if (result == 1) return got;
      if (SSL_get_error(tls_->ssl, result) == SSL_ERROR_ZERO_RETURN) return 0;
      if (auto waited = await_tls(tls_->ssl, fd_.get(), result, errno, deadline); !waited) {
        return std::unexpected(std::move(waited.error()));
      }
    }
  }
  for (;;) {
    const ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(FtpError::connection_os(errno));
    if (auto ready = wait_ready(fd_.get(), POLLIN, deadline); !ready) return std::unexpected(ready.error());
  }
}

std::expected<void, FtpError> FtpStream::write_all(std::span<const char> bytes, FtpDeadline deadline) {
  if (tls_) {
    const SigpipeBlock no_sigpipe;
    while (!bytes.empty()) {
      std::size_t put = 0;
      ERR_clear_error();
      errno = 0;
      const int result = SSL_write_ex(tls_->ssl, bytes.data(), bytes.size(), &put);
      if (result == 1) {
        bytes = bytes.subspan(put);
        continue;
      }
      // A write that must be repeated is repeated with the same bytes, as
      // OpenSSL requires.
      if (auto waited = await_tls(tls_->ssl, fd_.get(), result, errno, deadline); !waited) {
        return std::unexpected(std::move(waited.error()));
      }
    }
    return {};
  }
  while (!bytes.empty()) {
    const ssize_t put = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put >= 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(put));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(FtpError::connection_os(errno));
    if (auto ready = wait_ready(fd_.get(), POLLOUT, deadline); !ready) return std::unexpected(ready.error());
  }
  return {};
}

std::expected<void, FtpError> FtpStream::finish_sending(FtpDeadline deadline) {
  if (tls_) {
    const SigpipeBlock no_sigpipe;
    for (;;) {
      ERR_clear_error();
      errno = 0;
      // 0: our close_notify is sent and the peer's has not come yet, which
      // is all a half-close needs.
      const int result = SSL_shutdown(tls_->ssl);
      if (result >= 0) break;
      if (auto waited = await_tls(tls_->ssl, fd_.get(), result, errno, deadline); !waited) {
        return std::unexpected(std::move(waited.error()));
      }
    }
  }
  if (::shutdown(fd_.get(), SHUT_WR) != 0) return std::unexpected(FtpError::connection_os(errno));
  return {};
}

}  // namespace zyr::core::protocols
