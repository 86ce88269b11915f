// The HTTP/1.1 client: one exchange per request on a connection of its own.
// The steps over the stream live in http_steps.cpp and tls_stream.cpp.

#include <chrono>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "net/http.hpp"
#include "net/streams.hpp"

namespace zyr::net {

using namespace detail;

namespace {

// Every enumerator returns inside the switch, so the final return is reached only for a value
// outside the five named methods, which is then sent as GET.
bhttp::verb verb_of(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return bhttp::verb::get;
    case HttpMethod::Post:
      return bhttp::verb::post;
    case HttpMethod::Put:
      return bhttp::verb::put;
    case HttpMethod::Patch:
      return bhttp::verb::patch;
    case HttpMethod::Delete:
      return bhttp::verb::delete_;
  }
  return bhttp::verb::get;
}

// Builds the HTTP/1.1 request for one exchange; the first caller header that check_header refuses
// stops the build with that error. Host, Content-Length and Transfer-Encoding are refused in any
// letter case because the client sets the framing itself.
std::expected<Message, HttpError> build_message(const HttpRequest& request, const Target& target) {
  // Beast spells the version as 11 for HTTP/1.1.
  Message message(verb_of(request.method), target.path_and_query, 11);
  message.set(bhttp::field::host, target.host_header);
  for (const auto& header : request.headers) {
    if (auto allowed = check_header(header, {"Host", "Content-Length", "Transfer-Encoding"}); !allowed)
      return std::unexpected(std::move(allowed.error()));
    message.insert(header.name, header.value);
  }
  const bool carries_body = request.method == HttpMethod::Post || request.method == HttpMethod::Put ||
                            request.method == HttpMethod::Patch;
  if (request.body) message.body() = *request.body;
  // A body always gets a Content-Length, and so does POST, PUT or PATCH without one: a bodyless
  // POST sends Content-Length: 0. A bodyless GET or DELETE sends no length at all.
  if (request.body || carries_body) message.content_length(message.body().size());
  return message;
}

// Runs the steps in a fixed order and returns the first step's error: parse the URL, build the
// message, fix the deadline, connect, TLS handshake for https only, write, then read the head. The
// Connection is moved into the HttpResponse so that read_body can take the body later from the
// same parser and buffer.
Task<std::expected<HttpResponse, HttpError>> exchange(std::shared_ptr<const ClientState> state,
                                                      HttpRequest request) {
  auto target = parse_target(request.url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto message = build_message(request, *target);
  if (!message) co_return std::unexpected(std::move(message.error()));
  // The request's own timeout wins over the client's default; the one deadline is handed to
  // connect_socket, which bounds resolution with it and leaves it on the socket for the later
  // steps.
  const runtime::SteadyTime deadline = runtime::deadline_after(
      std::chrono::steady_clock::now(), request.timeout.value_or(state->options.timeout));
  const runtime::Executor executor = co_await asio::this_coro::executor;
  // Only a TLS target gets the client's shared context; a plain target passes nullptr.
  auto connection = std::make_unique<Connection>(executor, target->tls ? state->tls : nullptr,
                                                 state->options.max_body_bytes);

  auto connected = co_await connect_socket(connection->stream.tcp(), *target, deadline);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  if (TlsStream* secure = connection->stream.tls()) {
    auto shaken = co_await handshake(*secure, *target);
    if (!shaken) co_return std::unexpected(std::move(shaken.error()));
  }
  auto written = co_await write_request(*connection, *message);
  if (!written) co_return std::unexpected(std::move(written.error()));
  auto head = co_await read_head(*connection);
  if (!head) co_return std::unexpected(std::move(head.error()));

  // The header fields are copied into owned strings because the parser stays inside the connection
  // and goes on to parse the body.
  const auto& received = connection->parser.get();
  std::vector<HttpHeader> headers;
  for (const auto& field : received)
    headers.push_back({std::string(field.name_string()), std::string(field.value())});
  co_return HttpResponse(received.result_int(), std::string(received.reason()), std::move(headers),
                         std::move(connection));
}

// Library exceptions stop here; only an abort of the task passes on.
Task<std::expected<HttpResponse, HttpError>> send_request(std::shared_ptr<const ClientState> state,
                                                          HttpRequest request) {
  // Each catch sets this, so it is always engaged at the final co_return; a successful exchange
  // returns from inside the try.
  std::optional<HttpError> failure;
  try {
    co_return co_await exchange(std::move(state), std::move(request));
  } catch (const boost::system::system_error& e) {
    // operation_aborted means the task itself is being aborted, so it keeps unwinding instead of
    // becoming an Internal error.
    if (e.code() == asio::error::operation_aborted) throw;
    failure = error(HttpErrorKind::Internal, e.what());
  } catch (const std::bad_alloc&) {
    failure = error(HttpErrorKind::Internal, "out of memory");
  } catch (const std::exception& e) {
    failure = error(HttpErrorKind::Internal, e.what());
  }
  co_return std::unexpected(std::move(*failure));
}

// Checks the size in two stages: an announced Content-Length above max_body_bytes fails at once,
// without reading. The parser's limit is then set, having been unbounded while the head was read,
// so a chunked or close-delimited body that grows too large fails in read_rest. Example: max 1000
// and Content-Length 5000 gives "5000 bytes announced, more than 1000 bytes".
Task<std::expected<std::string, HttpError>> read_body_of(std::unique_ptr<Connection> connection) {
  auto& parser = connection->parser;
  if (const auto length = parser.content_length(); length && *length > connection->max_body_bytes) {
    co_return std::unexpected(
        error(HttpErrorKind::BodyTooLarge,
              fmt::format("{} bytes announced, more than {} bytes", *length, connection->max_body_bytes)));
  }
  parser.body_limit(connection->max_body_bytes);
  // The parser may already be done, for example when the whole body arrived in the buffer with the
  // head, and then nothing more is read.
  if (!parser.is_done()) {
    auto rest = co_await read_rest(*connection);
    if (!rest) co_return std::unexpected(std::move(rest.error()));
  }
  co_return std::move(parser.get().body());
}

// Is a coroutine so that read_body can return a Task in both of its branches.
Task<std::expected<std::string, HttpError>> body_already_read() {
  co_return std::unexpected(error(HttpErrorKind::BodyRead, "the body was read already"));
}

}  // namespace

HttpResponse::HttpResponse(unsigned status, std::string reason, std::vector<HttpHeader> headers,
                           std::unique_ptr<detail::Connection> connection)
    : status_(status),
      reason_(std::move(reason)),
      headers_(std::move(headers)),
      connection_(std::move(connection)) {}
HttpResponse::~HttpResponse() = default;
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;

// Searches linearly and ignores letter case, so the first of repeated fields wins. The view points
// into headers_ and lives as long as this response.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& field : headers_) {
    if (equal_ignoring_case(field.name, name)) return field.value;
  }
  return std::nullopt;
}

// The first call moves the connection out, so every later call gets the BodyRead error "the body
// was read already".
Task<std::expected<std::string, HttpError>> HttpResponse::read_body() {
  if (!connection_) return body_already_read();
  return read_body_of(std::move(connection_));
}

// The TLS context is made once here and shared by every request of this client; any exception
// while setting up becomes a Setup error instead of leaving create.
std::expected<HttpClient, HttpError> HttpClient::create(HttpClientOptions options) {
  try {
    auto context = make_tls_context(options.tls_context_hook);
    if (!context) return std::unexpected(std::move(context.error()));
    auto state = std::make_shared<detail::ClientState>();
    state->options = std::move(options);
    state->tls = std::move(*context);
    return HttpClient(std::move(state));
  } catch (const std::bad_alloc&) {
    return std::unexpected(error(HttpErrorKind::Setup, "out of memory"));
  } catch (const std::exception& e) {
    return std::unexpected(error(HttpErrorKind::Setup, e.what()));
  }
}

Task<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
  // The shared_ptr is copied into the coroutine frame, so the state outlives this client for as
  // long as the request runs.
  return send_request(state_, std::move(request));
}

std::chrono::milliseconds HttpClient::timeout() const {
  // The default that exchange uses when a request sets no timeout of its own.
  return state_->options.timeout;
}

}  // namespace zyr::net
