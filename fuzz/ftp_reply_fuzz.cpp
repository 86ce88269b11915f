// libFuzzer entry for the FTP reply parser: the input is what a server sends
// on the control connection, cut into lines at "\n" with one "\r" before it
// dropped, as the client's line reader does. Replies are read one after the
// other; each must come out with a code of 100 to 599 and within the bound, or
// end the reading with a syntax error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/protocols/ftp_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zyr::core::protocols::FtpReplyParser;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::optional<FtpReplyParser> parser;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!parser) parser.emplace();
    const auto fed = parser->feed(line);
    if (!fed) return 0;
    if (!*fed) continue;
    const auto& reply = **fed;
    if (reply.code < 100 || reply.code > 599 || reply.kind() < 1 || reply.kind() > 5) __builtin_trap();
    if (reply.text.size() > zyr::core::protocols::kMaxFtpReplyBytes) __builtin_trap();
    parser.reset();
  }
  return 0;
}
