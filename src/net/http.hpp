#pragma once
// The agent's HTTP/1.1 client (http and https only), shared by the dashboard
// client, the registration, the heartbeat, the health and update checks and
// the job channel's own requests.
//
// Contracts:
// - Only absolute http:// and https:// URLs; redirects are never followed (a
//   3xx is returned like any other status: following one would carry the API
//   key to whatever host the Location names).
// - https: TLS 1.2 or later; the server's chain is verified against the
//   system roots (SSL_CERT_FILE and SSL_CERT_DIR are honoured) as they are
//   when the client is created (clients without a TLS hook share one context
//   while the roots stay the same) and its certificate must match the URL's
//   host name or IP address; SNI names the host (never an IP address, RFC 6066
//   section 3).
// - One deadline per request covers everything from name resolution to the
//   last byte of the body: connect, TLS handshake, request and response.
// - The head and the body are told apart: `send` completes once the response
//   head has arrived; a failure after that (a stalled or cut body, a body over
//   the bound) is reported by `HttpResponse::read_body` with a body kind, so a
//   caller can tell "no answer" from "an answer that could not be read".
// - One connection per request, closed when the response is dropped or its
//   body has been read; nothing is pooled or cached between requests.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/runtime/runtime.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace zyr::net {

// "OK" for 200 and so on (RFC 9110 section 15 and the other codes of the IANA
// status code registry); empty for a code without a standard phrase.
std::string_view reason_phrase(unsigned status);
// "404 Not Found"; a code without a standard phrase gives
// "799 <unknown status code>". The one form of a status in the agent's texts.
std::string status_text(unsigned status);

// `text` percent-encoded so that it is exactly one path segment (RFC 3986
// section 3.3): every byte but the unreserved ones is encoded, and the dot
// segments "." and ".." are encoded too, so an id can neither add segments
// nor climb out of its place in the path.
std::string encode_path_segment(std::string_view text);

enum class HttpMethod { Get, Post, Put, Patch, Delete };

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;  // absolute http:// or https:// URL; a fragment is not sent
  // Sent in this order after Host. Names must be tokens and values free of
  // CR, LF and NUL (RFC 9110 section 5), else the request fails InvalidRequest.
  std::vector<HttpHeader> headers;
  // Sent with Content-Length; POST, PUT and PATCH without a body send
  // Content-Length: 0.
  std::optional<std::string> body;
  // The total time for this request; absent: the client's timeout.
  std::optional<std::chrono::milliseconds> timeout;
};

// Sets `body` and the JSON content type.
void set_json_body(HttpRequest& request, std::string json_text);

enum class HttpErrorKind {
  InvalidUrl,      // not an absolute http or https URL with a host
  InvalidRequest,  // a header the request cannot carry
  Resolve,         // the host name did not resolve
  Connect,         // no TCP connection to any address of the host
  Tls,             // the TLS handshake or the certificate verification failed
  Timeout,         // the deadline passed before the whole response head arrived
  Send,            // the connection failed while the request was written
  Receive,         // the connection failed or closed before the head, or the head was malformed
  BodyTimeout,     // the deadline passed while the body was read
  BodyRead,        // the connection failed or closed while the body was read, or it was malformed
  BodyTooLarge,    // the body is longer than the client's bound
  Setup,           // the client could not be built (its TLS context)
  Internal,        // anything else (out of memory)
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Internal;
  std::string detail;  // the cause, e.g. "127.0.0.1:1: Connection refused"

  // True for the kinds that follow a response head.
  bool after_head() const;
  // The text passed on in the agent's messages: a phrase for the kind, ": ",
  // and the detail (e.g. "connection failed: 127.0.0.1:1: Connection refused").
  std::string display() const;
  // The diagnostic form: Connect("127.0.0.1:1: Connection refused").
  std::string debug() const;
};

namespace detail {
struct Connection;
struct ClientState;
}  // namespace detail

// A response whose head has arrived; the body is still on the connection.
// Move only. `read_body` must be awaited on the task that sent the request,
// before that task's runtime ends.
class HttpResponse final {
 public:
  HttpResponse(unsigned status, std::string reason, std::vector<HttpHeader> headers,
               std::unique_ptr<detail::Connection> connection);
  ~HttpResponse();
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;

  unsigned status() const { return status_; }
  bool is_success() const { return status_ >= 200 && status_ <= 299; }
  // The reason phrase as the server sent it (the agent's texts use status_text).
  const std::string& reason() const { return reason_; }
  // The header fields in the order received.
  const std::vector<HttpHeader>& headers() const { return headers_; }
  // The first field named `name` (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;

  // Reads the rest of the body within the request's deadline and the client's
  // bound, then closes the connection. A second call fails with BodyRead.
  [[nodiscard]] runtime::Task<std::expected<std::string, HttpError>> read_body();

 private:
  unsigned status_ = 0;
  std::string reason_;
  std::vector<HttpHeader> headers_;
  std::unique_ptr<detail::Connection> connection_;
};

// Called once on the TLS client context when a client is built, after peer
// verification and the system roots are set: the seam for client certificates
// and certificate pinning. An error fails the build with kind Setup.
using TlsContextHook = std::function<std::expected<void, std::string>(ssl_ctx_st& context)>;

struct HttpClientOptions {
  // Total time allowed for one request, from resolving the host until the last
  // byte of the body; a request may set its own.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // The longest body that read_body accepts.
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  TlsContextHook tls_context_hook;
};

// A handle on one client; copies share it (its TLS context and settings) and
// may be used from any task at the same time.
class HttpClient final {
 public:
  // Fails with kind Setup when the TLS context cannot be made.
  [[nodiscard]] static std::expected<HttpClient, HttpError> create(HttpClientOptions options = {});

  // Sends `request` and completes when the response head has arrived (any
  // status), or with the error that prevented that. Suspends the calling task;
  // an abort of the task ends it at once and drops the connection.
  [[nodiscard]] runtime::Task<std::expected<HttpResponse, HttpError>> send(HttpRequest request) const;

  std::chrono::milliseconds timeout() const;

 private:
  explicit HttpClient(std::shared_ptr<const detail::ClientState> state) : state_(std::move(state)) {}
  std::shared_ptr<const detail::ClientState> state_;
};

}  // namespace zyr::net
