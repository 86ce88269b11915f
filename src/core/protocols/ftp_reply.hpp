#pragma once
// Replies on an FTP control connection (RFC 959 section 4.2): a three-digit code
// and a text, either on one line ("226 Transfer complete.") or on several, the
// first of the form "ddd-text" and the last "ddd text" with the same code.
//
// The parser is a pure function of the lines fed to it, so the line reader of
// the client and the table tests share it.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zyr::core::protocols {

struct FtpReply {
  int code = 0;
  // The text after the code and its separator; the lines of a multi-line reply
  // are joined with "\n" (first line without "ddd-", last without "ddd ").
  std::string text;

  // 1 to 5: preliminary, completion, intermediate, transient and permanent
  // negative replies.
  int kind() const { return code / 100; }
  bool operator==(const FtpReply&) const = default;
};

// The reply would not fit its bounds, or a line is not of the forms above.
// One cause, so no kind; FtpError's InvalidSyntax prints the same text.
struct FtpReplySyntaxError {
  // "Response contains an invalid syntax".
  std::string display() const;
  bool operator==(const FtpReplySyntaxError&) const = default;
};

// Largest reply the parser accepts, all lines counted: a server that sends more
// is not one we can talk to, and the bound keeps a hostile one from growing our
// memory.
inline constexpr std::size_t kMaxFtpReplyBytes = 64 * 1024;

// Assembles one reply from the lines of the control connection. Not thread-safe;
// one parser per reply.
class FtpReplyParser final {
 public:
  // Feeds one line without its line ending. Returns the reply when `line`
  // completes it, nothing while more lines are needed, and a syntax error when
  // the first line does not start with a code of 100 to 599 followed by a
  // blank, a hyphen or nothing, or when the lines exceed kMaxFtpReplyBytes.
  // After a reply or an error the parser must not be fed again.
  [[nodiscard]] std::expected<std::optional<FtpReply>, FtpReplySyntaxError> feed(std::string_view line);

 private:
  int code_ = 0;  // 0 until the first line was read
  std::string text_;
  std::size_t bytes_ = 0;
};

}  // namespace zyr::core::protocols
