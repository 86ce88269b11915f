/*
 * Opens one SSH connection with its SFTP subsystem, step by step, and turns each failing step into
 * one error string. The TCP connect tries each resolved address under its own time limit, then
 * hands libssh2 a blocking socket. After that come a blocking session bounded by the operation
 * timeout, the known-hosts algorithm preference, the handshake, the host-key check, authentication
 * and the SFTP layer, in that order. The connection's remaining methods share the socket and a
 * channel-lent flag: `take_error` and `abandon` shut the socket down so later releases fail fast,
 * and `sftp()` aborts while `lend_channel` has the channel out.
 */
#include "core/protocols/sftp_session.hpp"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/protocols/sftp_errors.hpp"
#include "core/protocols/sftp_keys.hpp"
#include "core/protocols/sftp_known_hosts.hpp"
#include "util/os_error.hpp"

namespace zyr::core::protocols::sftp {
namespace {

using Clock = std::chrono::steady_clock;

// Deleter that makes `freeaddrinfo` run on every return path of `connect_tcp`, the success path
// included.
struct AddressListFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// libssh2_init is not thread-safe and must run once before any session; a
// function-local static gives exactly that. libssh2_exit is never called: the
// library lives as long as the process.
int libssh2_ready() {
  static const int result = libssh2_init(0);
  return result;
}

// Clamps the remaining time to 0..1e9 ms so it fits poll's int timeout; a deadline already passed
// gives 0, so poll returns at once and the caller reports ETIMEDOUT.
int milliseconds_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000'000));
}

// One non-blocking connect bounded by `timeout`; 0 or the errno of the failure
// (ETIMEDOUT at the bound).
int connect_one(int fd, const addrinfo& address, std::chrono::milliseconds timeout) {
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return 0;
  // On a non-blocking socket, EINTR leaves the connect going on asynchronously, so it is waited
  // for like EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd waiting{fd, POLLOUT, 0};
    const int ready = ::poll(&waiting, 1, milliseconds_left(deadline));
    // The deadline is fixed before the loop, so a retried poll waits only for the time left, not
    // the whole timeout again.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    int failure = 0;
    socklen_t size = sizeof failure;
    // Writability only says the attempt finished; SO_ERROR tells how, e.g. 0 for success or
    // ECONNREFUSED.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) return errno;
    return failure;
  }
}

// Tries the resolved addresses in order until one connection succeeds. The
// socket is handed over in blocking mode (libssh2 manages its own flags).
std::expected<files::UniqueFd, std::string> connect_tcp(const SftpConfig& record) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(record.port);
  if (const int rc = ::getaddrinfo(record.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(rc == EAI_SYSTEM ? os_error_text(errno) : std::string(::gai_strerror(rc)));
  }
  const std::unique_ptr<addrinfo, AddressListFree> addresses(found);
  // Reported only if no address in the list gets as far as a socket call; each failure below
  // overwrites it, so the error names the last address tried.
  int last_error = EADDRNOTAVAIL;
  for (const addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
    // Non-blocking so that `connect_one` can bound the connect; a descriptor left behind by
    // `continue` is closed by UniqueFd.
    files::UniqueFd fd(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                address->ai_protocol));
    if (!fd.is_open()) {
      last_error = errno;
      continue;
    }
    if (const int failure = connect_one(fd.get(), *address, record.tuning.connect_timeout); failure != 0) {
      last_error = failure;
      continue;
    }
    // Clears O_NONBLOCK again, because the session is driven in blocking mode after the connect.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      last_error = errno;
      continue;
    }
    // Nagle's algorithm would hold a small request (a close, the last write of
    // a file) back until the previous segment's acknowledgement.
    const int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
  }
  return std::unexpected(os_error_text(last_error));
}

// Worked values: 0 ms or less becomes 1 ms, and 2500 ms stays 2500.
long timeout_ms(std::chrono::milliseconds timeout) {
  // libssh2 reads 0 as "no limit"; a bound below one millisecond still bounds.
  return timeout.count() <= 0 ? 1 : static_cast<long>(timeout.count());
}

std::expected<void, std::string> authenticate(LIBSSH2_SESSION* session, const SftpConfig& record) {
  const auto user_length = static_cast<unsigned int>(record.username.size());
  // A key file wins over a password; the password then serves as the key's passphrase.
  if (record.private_key_path) {
    const char* passphrase = record.password ? record.password->c_str() : nullptr;
    if (libssh2_userauth_publickey_fromfile_ex(session, record.username.c_str(), user_length, nullptr,
                                               record.private_key_path->c_str(), passphrase) != 0) {
      std::string text = last_error_text(session);
      // The server refuses the SHA-1 signature an old libssh2 makes with an RSA key.
      if (libssh2_session_last_errno(session) == LIBSSH2_ERROR_AUTHENTICATION_FAILED &&
          holds_rsa_key(*record.private_key_path)) {
        text += rsa_sha2_note(session);
      }
      return std::unexpected(fmt::format("Public key authentication failed: {}", text));
    }
  } else if (record.password) {
    if (libssh2_userauth_password_ex(session, record.username.c_str(), user_length, record.password->c_str(),
                                     static_cast<unsigned int>(record.password->size()), nullptr) != 0) {
      return std::unexpected(fmt::format("Password authentication failed: {}", last_error_text(session)));
    }
  } else {
    return std::unexpected(std::string("No authentication method provided"));
  }
  // A zero return alone is not taken as proof; the session's own authenticated flag is checked as
  // well.
  if (libssh2_userauth_authenticated(session) == 0)
    return std::unexpected(std::string("Authentication failed"));
  return {};
}

}  // namespace

std::expected<SftpConnection, std::string> SftpConnection::open(const SftpConfig& record) {
  SftpConnection connection;
  auto socket = connect_tcp(record);
  if (!socket) {
    return std::unexpected(
        fmt::format("Failed to connect to {}:{}: {}", record.host, record.port, socket.error()));
  }
  // Stored before the session exists, so any early return below releases them in the reverse order
  // of the members.
  connection.socket_ = std::move(*socket);

  // Every call after the first returns the cached result of the single initialisation.
  if (const int rc = libssh2_ready(); rc != 0) {
    return std::unexpected(
        fmt::format("Failed to create SSH session: [{}] libssh2 initialisation failed", rc));
  }
  connection.session_.reset(libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr));
  if (!connection.session_) {
    return std::unexpected(fmt::format("Failed to create SSH session: [{}] Unable to allocate the session",
                                       LIBSSH2_ERROR_ALLOC));
  }
  LIBSSH2_SESSION* session = connection.session();
  libssh2_session_set_blocking(session, 1);
  libssh2_session_set_timeout(session, timeout_ms(record.tuning.operation_timeout));

  auto known_hosts = KnownHosts::load(record.known_hosts_path);
  if (!known_hosts) {
    return std::unexpected(fmt::format("Host key verification failed for {}:{}: {}", record.host, record.port,
                                       known_hosts.error()));
  }
  // Runs before the handshake, as libssh2 takes method preferences only before it.
  known_hosts->prefer_known_algorithms(session, record.host, record.port);

  if (libssh2_session_handshake(session, connection.socket_.get()) != 0) {
    std::string text = last_error_text(session);
    // A server with only an RSA host key offers only rsa-sha2 for it, which an
    // old libssh2 lacks; the store's keys tell that the server is such a one.
    if (libssh2_session_last_errno(session) == LIBSSH2_ERROR_KEX_FAILURE &&
        known_hosts->holds_only_rsa(record.host, record.port)) {
      text += rsa_sha2_note(session);
    }
    return std::unexpected(fmt::format("SSH handshake failed: {}", text));
  }
  // Checked after the handshake and before `authenticate`, so no credentials go to a host whose
  // key does not match.
  if (auto verified = known_hosts->verify(session, record.host, record.port); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  if (auto authenticated = authenticate(session, record); !authenticated) {
    return std::unexpected(std::move(authenticated.error()));
  }
  // The SFTP subsystem can only be requested on an authenticated session.
  connection.sftp_.reset(libssh2_sftp_init(session));
  if (!connection.sftp_) {
    return std::unexpected(fmt::format("Failed to initialize SFTP: {}", last_error_text(session)));
  }
  return connection;
}

std::string SftpConnection::take_error() const {
  // Read before any shutdown, so the text describes the failure itself rather than the shutdown.
  std::string text = last_error_text(session_.get(), sftp_.get());
  // Only transport-level codes shut the socket down; other errors, such as an SFTP status, leave
  // the connection usable.
  switch (libssh2_session_last_errno(session_.get())) {
    case LIBSSH2_ERROR_TIMEOUT:
    case LIBSSH2_ERROR_SOCKET_TIMEOUT:
    case LIBSSH2_ERROR_SOCKET_SEND:
    case LIBSSH2_ERROR_SOCKET_RECV:
    case LIBSSH2_ERROR_SOCKET_DISCONNECT:
    case LIBSSH2_ERROR_BAD_SOCKET:
      ::shutdown(socket_.get(), SHUT_RDWR);
      break;
    default:
      break;
  }
  return text;
}

LIBSSH2_SFTP* SftpConnection::sftp() const {
  // Aborting rather than returning null keeps a caller from going on with a layer whose replies
  // could be mixed with the reader's.
  if (channel_lent_) {
    static constexpr char kMessage[] = "fatal: libssh2's SFTP layer was used while its channel was lent\n";
    // A raw write to stderr, whose result is deliberately discarded because the process aborts
    // next anyway.
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    std::abort();
  }
  return sftp_.get();
}

LIBSSH2_CHANNEL* SftpConnection::lend_channel() {
  // Goes through `sftp()` before the flag is set, so lending twice without `return_channel`
  // aborts.
  LIBSSH2_CHANNEL* channel = libssh2_sftp_get_channel(sftp());
  channel_lent_ = true;
  return channel;
}

// Shutdown, not close: the descriptor stays owned by `socket_` and is closed when the connection
// is destroyed.
void SftpConnection::abandon() const {
  ::shutdown(socket_.get(), SHUT_RDWR);
}

}  // namespace zyr::core::protocols::sftp
