#pragma once
// Pipelined writes of one remote file: the caller queues pieces in order, and
// libssh2's write-ahead (libssh2_sftp_write in non-blocking mode) packs the
// bytes that one call adds beyond those already sent into SSH_FXP_WRITE
// requests of up to 30000 bytes, at their offsets, while earlier requests
// still await their replies. The replies come by bytes, oldest first; the
// window hands them back by piece, so that the caller reports progress per
// piece whatever the requests on the wire were.
//
// Each reply frees the room of one request, and what the caller queues then
// would go out as a request of that size: a push of 8192-byte pieces would
// settle into requests of one and three pieces, twice as many as whole ones,
// each costing the server a message to read, a write and a reply. So libssh2
// is handed queued bytes only by whole requests of 30000, except the end of
// the file (end()), a send(true), and a window too small to fill a request.
//
// At most `capacity_bytes` (rounded down to whole pieces, at least one) are
// queued without a reply: that bounds both the memory held and the bytes in
// flight. One blocking-pool thread owns a window; the session is non-blocking
// while the window lives and blocking again after it.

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
  // `file` receives the pieces, each at most `piece_bytes` long.
  // `reply_timeout` bounds each wait for a reply ("[-9] Timed out waiting on
  // socket", as libssh2's own time limit).
  WriteWindow(const SftpConnection& connection, LIBSSH2_SFTP_HANDLE* file, std::size_t capacity_bytes,
              std::size_t piece_bytes, std::chrono::milliseconds reply_timeout);
  ~WriteWindow();
  WriteWindow(const WriteWindow&) = delete;
  WriteWindow& operator=(const WriteWindow&) = delete;

  bool full() const { return in_flight_.size() >= capacity_pieces_; }
  bool empty() const { return in_flight_.empty(); }

  // Queues `piece` after the others (not full()); nothing goes out before the
  // next send() or wait_for_reply().
  void add(std::span<const char> piece);
  // No piece follows: the last bytes go out as they are.
  void end() { ended_ = true; }

  // Hands libssh2 the queued bytes not yet handed, by whole requests unless
  // `everything` (or see above), sends what the connection takes now, and
  // takes what replies arrived. The error is the session's "[code] message"
  // (the first failing reply's status included).
  [[nodiscard]] std::expected<void, std::string> send(bool everything = false);

  // Whether the socket took the last packet only in part: a send() now would
  // hand the kernel a fragment, so the caller waits (wait_for_reply) instead.
  bool sending_blocked() const;

  // Waits up to `slice` for the socket, then sends and takes what replies
  // arrived (none is no error: the caller checks for an abort and calls
  // again). Fails on a failing reply, a broken connection, or `reply_timeout`
  // without any reply.
  [[nodiscard]] std::expected<void, std::string> wait_for_reply(std::chrono::milliseconds slice);

  // The length of the oldest piece whose bytes were all acknowledged, which
  // leaves the window.
  std::optional<std::size_t> take_acknowledged();

 private:
  std::size_t bytes_to_hand(bool everything) const;
  std::expected<void, std::string> timed_out() const;
  bool oldest_acknowledged() const;

  const SftpConnection& connection_;
  LIBSSH2_SFTP_HANDLE* file_;
  std::size_t capacity_pieces_;
  std::chrono::milliseconds reply_timeout_;
  // The last reply, or the first piece queued into an empty window: what a
  // wait's time limit counts from.
  std::chrono::steady_clock::time_point waiting_since_;
  // The bytes of the pieces not yet acknowledged, oldest first, from
  // `pending_start_` on: libssh2 is handed them again on every call and skips
  // those it has packed already.
  std::vector<char> pending_;
  std::size_t pending_start_ = 0;
  // Of those, the bytes handed to libssh2, which it packed or will pack.
  std::size_t handed_ = 0;
  bool ended_ = false;
  std::deque<std::size_t> in_flight_;   // lengths of the pieces awaiting replies
  std::size_t acknowledged_bytes_ = 0;  // of the oldest pieces, not yet taken
};

}  // namespace zyr::core::protocols::sftp
