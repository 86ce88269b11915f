#include "core/protocols/ftp_reply.hpp"

#include <utility>

namespace zyr::core::protocols {
namespace {

// The code at the start of `line` when it is three digits of 100 to 599, else 0.
int leading_code(std::string_view line) {
  if (line.size() < 3) return 0;
  int code = 0;
  for (char c : line.substr(0, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code >= 100 && code <= 599 ? code : 0;
}

}  // namespace

std::string FtpReplySyntaxError::display() const {
  return "Response contains an invalid syntax";
}

std::expected<std::optional<FtpReply>, FtpReplySyntaxError> FtpReplyParser::feed(std::string_view line) {
  bytes_ += line.size() + 2;
  if (bytes_ > kMaxFtpReplyBytes) return std::unexpected(FtpReplySyntaxError{});

  if (code_ == 0) {
    const int code = leading_code(line);
    if (code == 0) return std::unexpected(FtpReplySyntaxError{});
    // RFC 959 asks for "ddd text"; a bare "ddd" is accepted as a reply with no
    // text, as common clients do.
    if (line.size() == 3) return FtpReply{code, {}};
    if (line[3] == ' ') return FtpReply{code, std::string(line.substr(4))};
    if (line[3] != '-') return std::unexpected(FtpReplySyntaxError{});
    code_ = code;
    text_.assign(line.substr(4));
    return std::nullopt;
  }

  // Inside a multi-line reply only "ddd " with the first line's code ends it;
  // every other line, digits or not, is text (RFC 959 section 4.2).
  const bool last = leading_code(line) == code_ && (line.size() == 3 || line[3] == ' ');
  text_ += '\n';
  if (!last) {
    text_ += line;
    return std::nullopt;
  }
  if (line.size() > 3) text_ += line.substr(4);
  return FtpReply{code_, std::move(text_)};
}

}  // namespace zyr::core::protocols
