// The fixed texts of the HTTP layer: reason phrases, error phrases, method
// names and the path-segment encoding. Kept apart from the Beast client so that
// using them costs no heavy headers.

#include "net/http.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "util/text.hpp"

namespace zyr::net {
namespace {

// The RFC 3986 unreserved set, compared as ASCII; every other byte, including each byte of a UTF-8
// sequence, gets encoded.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The fixed texts that display() puts first; the return after the switch covers a value outside
// the enumerators.
std::string_view error_phrase(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::InvalidUrl:
      return "invalid URL";
    case HttpErrorKind::InvalidRequest:
      return "invalid request";
    case HttpErrorKind::Resolve:
      return "name resolution failed";
    case HttpErrorKind::Connect:
      return "connection failed";
    case HttpErrorKind::Tls:
      return "TLS handshake failed";
    case HttpErrorKind::Timeout:
      return "request timed out";
    case HttpErrorKind::Send:
      return "sending the request failed";
    case HttpErrorKind::Receive:
      return "receiving the response failed";
    case HttpErrorKind::BodyTimeout:
      return "timed out reading the response body";
    case HttpErrorKind::BodyRead:
      return "reading the response body failed";
    case HttpErrorKind::BodyTooLarge:
      return "response body too large";
    case HttpErrorKind::Setup:
      return "HTTP client set-up failed";
    case HttpErrorKind::Internal:
      return "HTTP client error";
  }
  return "HTTP client error";
}

// One row of the reason-phrase table.
struct Phrase {
  unsigned status;
  std::string_view text;
};

// RFC 9110 section 15, and the other codes of the IANA status code registry
// with a phrase of their own; sorted by code.
constexpr Phrase kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};
// lower_bound in reason_phrase needs this order, so a code added out of place fails to compile.
static_assert(std::ranges::is_sorted(kPhrases, {}, &Phrase::status), "reason_phrase searches by halves");

// The enumerator's name as spelled in code, used by debug().
std::string_view kind_name(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::InvalidUrl:
      return "InvalidUrl";
    case HttpErrorKind::InvalidRequest:
      return "InvalidRequest";
    case HttpErrorKind::Resolve:
      return "Resolve";
    case HttpErrorKind::Connect:
      return "Connect";
    case HttpErrorKind::Tls:
      return "Tls";
    case HttpErrorKind::Timeout:
      return "Timeout";
    case HttpErrorKind::Send:
      return "Send";
    case HttpErrorKind::Receive:
      return "Receive";
    case HttpErrorKind::BodyTimeout:
      return "BodyTimeout";
    case HttpErrorKind::BodyRead:
      return "BodyRead";
    case HttpErrorKind::BodyTooLarge:
      return "BodyTooLarge";
    case HttpErrorKind::Setup:
      return "Setup";
    case HttpErrorKind::Internal:
      return "Internal";
  }
  return "Internal";
}

}  // namespace

// Binary search over kPhrases: 404 gives "Not Found", while an unlisted code such as 418 gives an
// empty view.
std::string_view reason_phrase(unsigned status) {
  const auto* found = std::ranges::lower_bound(kPhrases, status, {}, &Phrase::status);
  if (found == std::end(kPhrases) || found->status != status) return {};
  return found->text;
}

// 404 gives "404 Not Found", and 299 gives "299 <unknown status code>".
std::string status_text(unsigned status) {
  const std::string_view phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// Percent-encodes every byte outside the unreserved set in uppercase hex, so "a b/c" becomes
// "a%20b%2Fc" and a slash can never split the segment.
std::string encode_path_segment(std::string_view text) {
  // A bare "." or ".." would read as a dot-segment and move the path, so it is encoded whole: "."
  // gives "%2E" and ".." gives "%2E%2E".
  if (text == "." || text == "..") {
    std::string dots;
    for (std::size_t i = 0; i < text.size(); ++i) dots += "%2E";
    return dots;
  }
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Appends the header and replaces the body; build_message later sets the Content-Length from this
// body.
void set_json_body(HttpRequest& request, std::string json_text) {
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(json_text);
}

// True only for the three body kinds, which arise while reading the body after a head was
// received.
bool HttpError::after_head() const {
  switch (kind) {
    case HttpErrorKind::BodyTimeout:
    case HttpErrorKind::BodyRead:
    case HttpErrorKind::BodyTooLarge:
      return true;
    case HttpErrorKind::InvalidUrl:
    case HttpErrorKind::InvalidRequest:
    case HttpErrorKind::Resolve:
    case HttpErrorKind::Connect:
    case HttpErrorKind::Tls:
    case HttpErrorKind::Timeout:
    case HttpErrorKind::Send:
    case HttpErrorKind::Receive:
    case HttpErrorKind::Setup:
    case HttpErrorKind::Internal:
      return false;
  }
  return false;
}

// For example Timeout followed by the detail quoted by quote_debug in parentheses.
std::string HttpError::debug() const {
  return fmt::format("{}({})", kind_name(kind), text::quote_debug(detail));
}

std::string HttpError::display() const {
  // With a detail the result reads, for example, "request timed out: the deadline passed".
  if (detail.empty()) return std::string(error_phrase(kind));
  return fmt::format("{}: {}", error_phrase(kind), detail);
}

}  // namespace zyr::net
