#pragma once
// Pipelined writes of one remote file: each piece goes out as its own
// SSH_FXP_WRITE request at its offset, in order, while up to `capacity` earlier
// pieces still await their replies; the replies are taken in order. Built on
// libssh2's write-ahead (libssh2_sftp_write in non-blocking mode), which turns
// the bytes that one call adds beyond those already sent into new requests and
// returns once the oldest outstanding request is acknowledged.
//
// One blocking-pool thread owns a window; the session is non-blocking while the
// window lives and blocking again after it.

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/protocols/sftp_session.hpp"

namespace zyr::core::protocols::sftp {

class WriteWindow final {
 public:
  // `file` receives the pieces. `spare` is a second handle of the same SFTP
  // session that is never written to: libssh2 keeps one write state per SFTP
  // session, and after a call that had to wait for a reply it would merge the
  // next pieces into one larger request; a zero-byte write on another handle
  // resets that state, so that each piece stays a request of its own. Without
  // a spare the window holds one piece. `reply_timeout` bounds each wait for
  // a reply ("[-9] Timed out waiting on socket", as libssh2's own time limit).
  WriteWindow(const SftpConnection& connection, LIBSSH2_SFTP_HANDLE* file, LIBSSH2_SFTP_HANDLE* spare,
              std::size_t capacity, std::chrono::milliseconds reply_timeout);
  ~WriteWindow();
  WriteWindow(const WriteWindow&) = delete;
  WriteWindow& operator=(const WriteWindow&) = delete;

  bool full() const { return in_flight_.size() >= capacity_; }
  bool empty() const { return in_flight_.empty(); }

  // Puts `piece` on the wire as one request after those in flight (not full()).
  // Replies that arrived meanwhile are taken too. The error is the session's
  // "[code] message" (the first failing reply's status included).
  [[nodiscard]] std::expected<void, std::string> send(std::span<const char> piece);

  // Waits up to `slice` for the socket, then takes what replies arrived (none
  // is no error: the caller checks for an abort and calls again). Fails on a
  // failing reply, a broken connection, or `reply_timeout` without any reply.
  [[nodiscard]] std::expected<void, std::string> wait_for_reply(std::chrono::milliseconds slice);

  // The length of the oldest piece whose reply came, which leaves the window.
  std::optional<std::size_t> take_acknowledged();

 private:
  // One call of libssh2's write-ahead with every byte not yet acknowledged.
  std::expected<void, std::string> advance();
  std::expected<void, std::string> timed_out() const;
  // Whether the replies taken cover the oldest piece in flight (libssh2
  // acknowledges by bytes, which need not end where a piece ends).
  bool oldest_acknowledged() const;

  const SftpConnection& connection_;
  LIBSSH2_SFTP_HANDLE* file_;
  LIBSSH2_SFTP_HANDLE* spare_;
  std::size_t capacity_;
  std::chrono::milliseconds reply_timeout_;
  // The last reply, or the send that found the window empty: what a wait's
  // time limit counts from.
  std::chrono::steady_clock::time_point waiting_since_;
  // The bytes of the pieces not yet acknowledged, oldest first, from
  // `pending_start_` on: libssh2 is handed them again on every call and skips
  // those it has sent.
  std::vector<char> pending_;
  std::size_t pending_start_ = 0;
  std::deque<std::size_t> in_flight_;   // lengths of the pieces awaiting replies
  std::size_t acknowledged_bytes_ = 0;  // of the oldest pieces, not yet taken
};

}  // namespace zyr::core::protocols::sftp
