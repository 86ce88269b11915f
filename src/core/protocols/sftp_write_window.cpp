#include "core/protocols/sftp_write_window.hpp"

#include <errno.h>
#include <poll.h>

#include <algorithm>

namespace zyr::core::protocols::sftp {
namespace {

using Clock = std::chrono::steady_clock;

// libssh2's largest write request (MAX_SFTP_OUTGOING_SIZE).
constexpr std::size_t kRequestBytes = 30000;

// A packet that the socket took only in part must go out first, so then only
// room to write wakes the wait: a reply arriving meanwhile would have libssh2
// hand the kernel whatever sliver of room there is.
int poll_events(LIBSSH2_SESSION* session) {
  const int directions = libssh2_session_block_directions(session);
  return (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0 ? POLLOUT : POLLIN;
}

}  // namespace

WriteWindow::WriteWindow(const SftpConnection& connection, LIBSSH2_SFTP_HANDLE* file,
                         std::size_t capacity_bytes, std::size_t piece_bytes,
                         std::chrono::milliseconds reply_timeout)
    : connection_(connection),
      file_(file),
      capacity_pieces_(std::max<std::size_t>(capacity_bytes / std::max<std::size_t>(piece_bytes, 1), 1)),
      reply_timeout_(reply_timeout),
      waiting_since_(Clock::now()) {
  // Acknowledged bytes are dropped once they outnumber those still pending,
  // so the buffer never holds more than two windows.
  pending_.reserve(2 * capacity_pieces_ * piece_bytes);
  libssh2_session_set_blocking(connection_.session(), 0);
}

WriteWindow::~WriteWindow() {
  libssh2_session_set_blocking(connection_.session(), 1);
}

void WriteWindow::add(std::span<const char> piece) {
  if (in_flight_.empty()) waiting_since_ = Clock::now();
  pending_.insert(pending_.end(), piece.begin(), piece.end());
  in_flight_.push_back(piece.size());
}

std::expected<void, std::string> WriteWindow::wait_for_reply(std::chrono::milliseconds slice) {
  if (oldest_acknowledged() || in_flight_.empty()) return {};
  // libssh2 may hold replies it read already, which no poll would announce.
  if (!sending_blocked()) {
    if (auto sent = send(); !sent || oldest_acknowledged()) return sent;
  }
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(waiting_since_ + reply_timeout_ - Clock::now());
  pollfd waiting{connection_.socket(), static_cast<short>(poll_events(connection_.session())), 0};
  const int ready =
      ::poll(&waiting, 1, static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), slice).count()));
  if (ready < 0 && errno != EINTR) return send();
  if (auto sent = send(); !sent) return sent;
  if (!oldest_acknowledged() && Clock::now() >= waiting_since_ + reply_timeout_) return timed_out();
  return {};
}

bool WriteWindow::sending_blocked() const {
  return (libssh2_session_block_directions(connection_.session()) & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0;
}

bool WriteWindow::oldest_acknowledged() const {
  return !in_flight_.empty() && acknowledged_bytes_ >= in_flight_.front();
}

std::optional<std::size_t> WriteWindow::take_acknowledged() {
  if (!oldest_acknowledged()) return std::nullopt;
  const std::size_t length = in_flight_.front();
  in_flight_.pop_front();
  acknowledged_bytes_ -= length;
  return length;
}

std::size_t WriteWindow::bytes_to_hand(bool everything) const {
  const std::size_t unacknowledged = pending_.size() - pending_start_;
  const std::size_t unhanded = unacknowledged - handed_;
  const std::size_t whole = unhanded / kRequestBytes * kRequestBytes;
  // A full window that holds less than a request and has nothing in flight
  // would wait for ever: it sends what it holds.
  if (everything || ended_ || (whole == 0 && handed_ == 0 && full())) return unacknowledged;
  return handed_ + whole;
}

std::expected<void, std::string> WriteWindow::send(bool everything) {
  handed_ = bytes_to_hand(everything);
  LIBSSH2_CHANNEL* channel = libssh2_sftp_get_channel(connection_.sftp());
  ssize_t acknowledged = 0;
  for (;;) {
    // A request larger than the server's packet size (ProFTPD's can be 4 KiB)
    // goes out one SSH packet per call, and the call still says EAGAIN (it
    // waits for the oldest reply) or 0: the next packet would wait for a reply
    // that needs it. So the calls go on while they move the channel's window:
    // a packet sent, or a window adjust taken that lets the next one go.
    const unsigned long room = libssh2_channel_window_write(channel);
    acknowledged = libssh2_sftp_write(file_, pending_.data() + pending_start_, handed_);
    if (acknowledged != 0 && acknowledged != LIBSSH2_ERROR_EAGAIN) break;
    if (libssh2_channel_window_write(channel) == room) return {};
  }
  if (acknowledged < 0) return std::unexpected(connection_.take_error());
  pending_start_ += static_cast<std::size_t>(acknowledged);
  handed_ -= static_cast<std::size_t>(acknowledged);
  acknowledged_bytes_ += static_cast<std::size_t>(acknowledged);
  waiting_since_ = Clock::now();
  // Drop the acknowledged bytes once they are as many as those still pending,
  // so that each byte is moved at most once on average.
  if (pending_start_ >= pending_.size() - pending_start_) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_start_));
    pending_start_ = 0;
  }
  return {};
}

std::expected<void, std::string> WriteWindow::timed_out() const {
  libssh2_session_set_last_error(connection_.session(), LIBSSH2_ERROR_TIMEOUT, "Timed out waiting on socket");
  return std::unexpected(connection_.take_error());
}

}  // namespace zyr::core::protocols::sftp
