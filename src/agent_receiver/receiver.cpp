/*
 * Runs the TCP listener. start binds a non-blocking IPv4 acceptor and spawns the token clean-up
 * task under an AbortOnExit guard. It then loops: it waits for readability and calls accept4
 * directly. Each accepted socket gets an authentication deadline and ConnectionSettings.
 * admit_connection asks Admission about it and logs the decision. It either returns without
 * passing the socket on, or spawns receiver_connection_task, which runs handle_connection on the
 * blocking pool. Accept failures are logged, then followed by a pause on the options clock.
 * run_agent_receiver turns the error that start returns into one log line.
 */
#include "agent_receiver/receiver.hpp"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <utility>
#include <variant>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "util/log.hpp"
#include "util/os_error.hpp"

namespace zyr::agent_receiver {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

constexpr const char* kTarget = kReceiverLogTarget;

std::string error_text(const ErrorCode& ec) {
  // Converts the Boost code to std::error_code, so os_error_text formats wait errors and errno
  // values the same way.
  return os_error_text(std::error_code(ec));
}

// An operation ends with operation_aborted only when the task is being
// aborted: that must unwind the task, not count as a failure.
void rethrow_abort(const ErrorCode& ec) {
  // Any other code returns to the caller, which logs it and pauses.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

runtime::Task<void> receiver_connection_task(AcceptedConnection connection, ConnectionSettings settings) {
  // The socket and settings are moved into the job, which runs on a pool thread after this
  // coroutine suspends. The lambda is mutable so it can move out of its own captures.
  auto job = [connection = std::move(connection), settings = std::move(settings)]() mutable {
    // The outcome is the connection's own business: its lines are logged.
    static_cast<void>(handle_connection(std::move(connection), std::move(settings)));
  };
  // An error here comes from spawn_blocking itself. The connection's own result is discarded
  // inside the job.
  auto ran = co_await runtime::spawn_blocking(std::move(job));
  if (!ran) log::warn(kTarget, "Receiver task failed: {}", ran.error().display());
}

// Admits the connection just accepted from `peer`, or closes it: an address
// serving a penalty without a word, one above its share with a line.
void admit_connection(const runtime::Executor& executor, files::UniqueFd socket, const sockaddr_in& peer,
                      const Admission& admission, const AdmissionOptions& limits,
                      ConnectionSettings settings) {
  auto decision = admission.admit(peer, socket.get());
  // A penalised refusal returns before the "Incoming connection" line, so an address serving a
  // penalty produces no log output at all.
  if (const auto* refused = std::get_if<Admission::Refused>(&decision); refused && refused->penalised) return;
  const std::string address = ipv4_address_text(peer);
  log::info(kTarget, "Incoming connection from {}", address);
  // A refusal without a penalty flag means the address is over its share of unauthenticated
  // connections.
  if (const auto* refused = std::get_if<Admission::Refused>(&decision)) {
    log::warn(kTarget, "Connection from {} closed: {} connections from its address await authentication",
              address, limits.max_unauthenticated_per_address);
    if (refused->penalty) log_penalty_started(*refused->penalty);
    return;
  }
  auto& admitted = std::get<Admission::Admitted>(decision);
  // Here Admission closed another waiting connection to stay under max_unauthenticated; the
  // optional holds what is logged for it.
  if (admitted.closed_to_make_room) {
    log::warn(kTarget, "Connection from {} closed to make room: {} connections await authentication",
              *admitted.closed_to_make_room, limits.max_unauthenticated);
  }
  if (admitted.penalty) log_penalty_started(*admitted.penalty);
  // The socket and the admission ticket travel together into the task.
  AcceptedConnection connection{std::move(socket), std::move(admitted.ticket)};
  runtime::spawn(executor, receiver_connection_task(std::move(connection), std::move(settings)));
}

std::expected<tcp::acceptor, ReceiverError> bind_listener(const runtime::Executor& executor,
                                                          std::uint16_t port) {
  const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  tcp::acceptor acceptor(executor);
  ErrorCode ec;
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the previous one succeeded, so the first failure's code becomes
  // BindFailed with the port. reuse_address lets a restarted receiver bind while old sockets are
  // still in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ReceiverError{ReceiverError::BindFailed{port, error_text(ec)}});
  // Non-blocking mode makes accept4 return EAGAIN instead of stalling the executor thread when
  // readiness has vanished. A failure here is reported as Io, not BindFailed.
  if (acceptor.non_blocking(true, ec); ec) return std::unexpected(ReceiverError::io_message(error_text(ec)));
  return acceptor;
}

// Ends the clean-up task with the receiver's own frame.
struct AbortOnExit {
  runtime::TaskHandle task;
  // The destructor runs whenever start's frame is destroyed, an abort included, so the clean-up
  // task ends with the receiver.
  ~AbortOnExit() { task.abort(); }
};

}  // namespace

runtime::Task<ReceiverError> AgentReceiver::start() const {
  if (!enabled) {
    log::info(kTarget, "Agent receiver is disabled");
    co_return ReceiverError{ReceiverError::Disabled{}};
  }
  const std::string address = fmt::format("0.0.0.0:{}", port);
  log::info(kTarget, "Starting agent receiver on {}", address);

  const runtime::Executor executor = co_await asio::this_coro::executor;
  auto listener = bind_listener(executor, port);
  if (!listener) co_return std::move(listener.error());
  tcp::acceptor acceptor = std::move(*listener);
  // local_endpoint reports the real port when port 0 was bound.
  if (options.listening_for_testing) options.listening_for_testing(acceptor.local_endpoint().port());

  const AbortOnExit cleanup{
      runtime::spawn(executor, token_cleanup_task(registry, options.cleanup_period, options.clock))};
  const ActivePushes pushes;
  const Admission admission(options.admission, options.clock);

  for (;;) {
    // as_tuple delivers the error code as a value instead of throwing, so failures stay inside the
    // loop.
    const auto [waited] =
        co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    rethrow_abort(waited);
    int accept_errno = 0;
    if (!waited) {
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      // SOCK_CLOEXEC keeps the connection's descriptor from passing into child processes. The
      // listener is IPv4, so the peer address fits a sockaddr_in.
      const int fd =
          ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
      if (fd >= 0) {
        // Counted from here, a wait for a pool thread included. The real
        // clock: the connection waits for it in poll(2).
        const SteadyTime authentication_deadline =
            std::chrono::steady_clock::now() + options.authentication_timeout;
        ConnectionSettings settings{registry, pushes, options.connection_timeout, authentication_deadline,
                                    options.admission.max_transfers};
        admit_connection(executor, files::UniqueFd(fd), peer, admission, options.admission,
                         std::move(settings));
        continue;
      }
      // Readiness can be gone by the time of the accept (the peer reset it).
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      // errno is saved before any logging can overwrite it.
      accept_errno = errno;
    }
    log::error(kTarget, "Accept error: {}",
               accept_errno != 0 ? os_error_text(accept_errno) : error_text(waited));
    // The pause keeps a lasting accept failure from turning the loop into a busy spin.
    co_await options.clock->sleep_for(options.accept_error_pause);
  }
}

runtime::Task<void> run_agent_receiver(TokenRegistry registry, std::uint16_t port, bool enabled,
                                       ReceiverOptions options) {
  const AgentReceiver receiver{std::move(registry), port, enabled, std::move(options)};
  // start returns only when it cannot listen: Disabled, BindFailed or Io.
  const ReceiverError ended = co_await receiver.start();
  switch (ended.kind()) {
    case ReceiverError::Kind::Disabled:
      log::info(kReceiverEndLogTarget, "Agent receiver not started (disabled)");
      break;
    case ReceiverError::Kind::BindFailed: {
      const auto& failed = std::get<ReceiverError::BindFailed>(ended.value);
      log::warn(kReceiverEndLogTarget, "Agent receiver failed to bind on port {}: {}", failed.port,
                failed.message);
      break;
    }
    // Reached by the Io from making the listener non-blocking.
    default:
      log::error(kReceiverEndLogTarget, "Agent receiver error: {}", ended.display());
  }
}

runtime::Task<void> token_cleanup_task(TokenRegistry registry, std::chrono::nanoseconds period,
                                       std::shared_ptr<const Clock> clock) {
  for (;;) {
    // The sleep comes first, so the first pass runs one full period after the task starts.
    co_await clock->sleep_for(period);
    // This registry is a copy that shares its map with the receiver's, so expired tokens vanish
    // for connections too.
    registry.cleanup_expired();
  }
}

}  // namespace zyr::agent_receiver
