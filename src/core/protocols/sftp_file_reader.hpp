#pragma once
// Pipelined reads of one remote file, in order, to the server's end-of-file
// status. A server may answer a read with fewer bytes than asked (servers that
// cap a read or front other storage do), and libssh2's read-ahead
// (libssh2_sftp_read) takes such an answer for the end of the file or fails on
// the answer after it. So the reader speaks SFTP itself on the connection's
// SFTP channel, with a handle of its own (SSH_FXP_OPEN, SSH_FXP_FSTAT,
// SSH_FXP_READ, SSH_FXP_CLOSE) and request ids apart from libssh2's: a short
// answer is followed by a request for the rest, later requests shrink to what
// the server gave (down to a floor, as OpenSSH's sftp does) once the file is
// known to go on past it, and answers that
// arrive ahead of a missing rest are held until it comes, so the bytes leave
// in the file's order.
//
// The reader holds the channel from open to destruction, lent by the
// connection (SftpConnection::lend_channel): libssh2's SFTP layer must not run
// meanwhile, as it would read from the same channel, and the connection stops
// the process if it is asked for that layer.
//
// What it asks for is what the file holds, as OpenSSH's sftp does: one request
// in flight at first, one more after each data answer; with the size the open
// file's attributes gave, requests end at that size and only one at a time
// starts there, to see the end (or what was appended since). At most
// `in_flight_bytes` are asked for without an answer; the channel's receive
// window is kept above that. Blocking mode: each wait is bounded by the
// session's time limit. The error texts are "[code] message", libssh2's for
// the transport, "[-31] … (SFTP status {}: {})" for a failing status.

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/protocols/sftp_session.hpp"

namespace zyr::core::protocols::sftp {

class RemoteReader final {
 public:
  // Opens `path` for reading and asks for its attributes. The error is the
  // open's or the attributes' ("[-31] Failed opening remote file (SFTP status
  // 2: no such file)"), and `opened` tells which: a failed open leaves no
  // handle behind.
  struct OpenError {
    std::string text;
    bool opened = false;
  };
  [[nodiscard]] static std::expected<RemoteReader, OpenError> open(SftpConnection& connection,
                                                                   const std::string& path,
                                                                   std::size_t in_flight_bytes);

  RemoteReader(RemoteReader&&) noexcept = default;
  RemoteReader& operator=(RemoteReader&&) = delete;
  RemoteReader(const RemoteReader&) = delete;
  RemoteReader& operator=(const RemoteReader&) = delete;

  // The size in the open file's attributes, when the server gave one.
  std::optional<std::uint64_t> size() const { return size_; }

  // The next bytes of the file, following the last ones given; valid until
  // the next call. Empty once the server's end-of-file status came at the
  // offset where the bytes read end, with every request answered. An answer
  // with no bytes, a longer answer than asked, data past the end the server
  // gave and a failing status are errors; after an error the connection must
  // be abandoned (answers may still be on their way).
  [[nodiscard]] std::expected<std::span<const char>, std::string> next();

  // Releases the handle (SSH_FXP_CLOSE) after next() gave the end; a failing
  // close is ignored, as the file was read whole.
  void close();

 private:
  struct Request {
    std::uint32_t id;
    std::uint64_t offset;
    std::uint32_t length;
  };
  // A short answer that may have ended at the file's end.
  struct ShortAnswer {
    std::uint64_t end;
    std::uint32_t bytes;
  };
  struct Packet {
    unsigned char type;
    std::uint32_t id;
    std::span<const unsigned char> body;  // after the id
  };

  // Gives the channel back to the connection when the reader goes.
  struct ChannelReturn {
    void operator()(SftpConnection* connection) const { connection->return_channel(); }
  };

  RemoteReader(SftpConnection& connection, std::size_t in_flight_bytes);

  std::expected<void, std::string> send(std::span<const unsigned char> bytes);
  // The next whole packet, read from the channel as needed; valid until the
  // next call.
  std::expected<Packet, std::string> receive();
  // Sends one request and waits for its answer (open, attributes, close).
  std::expected<Packet, std::string> exchange(unsigned char type, std::span<const unsigned char> fields);
  void start_packet(unsigned char type, std::uint32_t id);
  void finish_packet(std::size_t start);

  // Asks for more while room is left: the rests of short answers, and the
  // file forward until the end is known.
  std::expected<void, std::string> request_more();
  // The length of the next request forward, or 0 when none may start now.
  std::uint32_t forward_length() const;
  void queue_read(std::uint64_t offset, std::uint32_t length);
  bool past_size(std::uint64_t offset) const { return size_ && offset >= *size_; }
  // Takes one answer; the bytes at the reading position are returned.
  std::expected<std::optional<std::span<const char>>, std::string> take_answer(const Packet& packet);
  std::expected<void, std::string> take_data(const Request& request, std::span<const unsigned char> body,
                                             std::optional<std::span<const char>>& ready);
  std::expected<void, std::string> take_end(std::uint64_t offset);
  // Later requests ask for no more than a short answer gave, down to a floor.
  void shrink_requests(std::uint32_t given);
  bool finished() const { return end_ && requests_.empty() && rests_.empty(); }

  std::unique_ptr<SftpConnection, ChannelReturn> connection_;
  LIBSSH2_CHANNEL* channel_;
  std::vector<unsigned char> handle_;
  std::optional<std::uint64_t> size_;
  std::size_t in_flight_limit_;
  std::uint32_t request_bytes_;
  std::uint32_t next_id_;

  std::vector<unsigned char> outbox_;  // requests not yet sent
  std::vector<unsigned char> inbox_;   // bytes read from the channel
  std::size_t inbox_start_ = 0;        // the first byte not yet taken
  std::size_t inbox_end_ = 0;

  std::deque<Request> requests_;                               // awaiting answers, oldest first
  std::deque<std::pair<std::uint64_t, std::uint32_t>> rests_;  // short answers' rests, not yet asked for
  std::size_t in_flight_ = 0;                                  // bytes asked for, not answered
  std::size_t most_requests_ = 1;                              // awaiting answers at most, now
  std::size_t past_size_ = 0;                                  // of those, starting at or past the size
  std::uint64_t next_offset_ = 0;                              // where the next forward request starts
  std::uint64_t position_ = 0;                                 // the end of the bytes given
  std::optional<std::uint64_t> end_;                           // the least offset answered with end of file
  std::uint64_t highest_ = 0;                                  // the end of the furthest data answered
  std::optional<ShortAnswer> unproved_short_;                  // not yet shown to be the server's cap
  std::map<std::uint64_t, std::vector<char>> held_;            // answers ahead of `position_`
  std::vector<char> given_;                                    // the held answer given last
};

}  // namespace zyr::core::protocols::sftp
