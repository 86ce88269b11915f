// The HTTP/1.1 client: one exchange per request on a connection of its own.
// The steps over the streams live in http_plain.cpp and http_tls.cpp.

#include <chrono>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "dashboard/http.hpp"
#include "dashboard/http_connection.hpp"
#include "util/text.hpp"

namespace zyr::dashboard {

using namespace detail;
using tcp = boost::asio::ip::tcp;

namespace {

// Maps the client's method enum onto Beast verbs one to one.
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
  // Reached only for a value outside the listed enumerators, which then goes out as GET.
  return bhttp::verb::get;
}

// Builds the HTTP/1.1 request head from the parsed target. It refuses header names that are not
// tokens, values that could split the head, and headers the client sets itself; the first bad
// header ends the build.
std::expected<Message, HttpError> build_message(const HttpRequest& request, const Target& target) {
  Message message(verb_of(request.method), target.path_and_query, 11);
  message.set(bhttp::field::host, target.host_header);
  for (const auto& [name, value] : request.headers) {
    if (name.empty() ||
        !std::ranges::all_of(name, [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
      return std::unexpected(error(HttpErrorKind::InvalidRequest,
                                   fmt::format("header name {} is not a token", text::quote_debug(name))));
    }
    // The explicit length 3 keeps the NUL inside the set; a plain literal would end at the \0 and
    // test only CR and LF.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return std::unexpected(error(HttpErrorKind::InvalidRequest,
                                   fmt::format("the value of header {} holds CR, LF or NUL", name)));
    }
    // Host and the framing headers come only from the client, compared without regard to case, so
    // "content-length" is refused too.
    for (const std::string_view own : {"Host", "Content-Length", "Transfer-Encoding"}) {
      if (equal_ignoring_case(name, own)) {
        return std::unexpected(
            error(HttpErrorKind::InvalidRequest, fmt::format("header {} is set by the client", name)));
      }
    }
    message.insert(name, value);
  }
  const bool carries_body = request.method == HttpMethod::Post || request.method == HttpMethod::Put ||
                            request.method == HttpMethod::Patch;
  if (request.body) message.body() = *request.body;
  // A POST, PUT or PATCH with no body still sends "Content-Length: 0". A GET with a body sends
  // that body's size, and a GET without one sends no length at all.
  if (request.body || carries_body) message.content_length(message.body().size());
  return message;
}

// Resolves the host; a deadline that passes cancels the resolution (the system
// resolver may still finish its look-up in the background).
Task<std::expected<tcp::resolver::results_type, HttpError>> resolve(const Target& target,
                                                                    runtime::SteadyTime deadline) {
  const runtime::Executor executor = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(executor);
  asio::steady_timer timer(executor, deadline);
  // The timer holds only a weak pointer, so a timer that fires after the resolver is gone does
  // nothing.
  timer.async_wait([weak = std::weak_ptr<tcp::resolver>(resolver)](const ErrorCode& ec) {
    if (ec) return;
    if (auto alive = weak.lock()) alive->cancel();
  });
  auto [ec, results] =
      co_await resolver->async_resolve(target.host, target.port, tcp::resolver::numeric_service, use_tuple);
  timer.cancel();
  if (!ec) co_return results;
  // A cancel counts as a timeout only when the deadline has really passed; any other abort goes
  // through rethrow_abort.
  if (ec == asio::error::operation_aborted && std::chrono::steady_clock::now() >= deadline) {
    co_return std::unexpected(
        error(HttpErrorKind::Timeout, fmt::format("resolving {}: the deadline passed", target.host)));
  }
  rethrow_abort(ec);
  co_return std::unexpected(error(HttpErrorKind::Resolve, fmt::format("{}: {}", target.host, ec.message())));
}

// Runs one exchange in a fixed order: parse the URL, build the message, fix a single deadline,
// resolve, connect, do the TLS handshake for https, then write the request and read the response
// head.
Task<std::expected<HttpResponse, HttpError>> exchange(std::shared_ptr<const ClientState> state,
                                                      HttpRequest request) {
  auto target = parse_target(request.url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto message = build_message(request, *target);
  if (!message) co_return std::unexpected(std::move(message.error()));
  const runtime::SteadyTime deadline = runtime::deadline_after(
      std::chrono::steady_clock::now(), request.timeout.value_or(state->options.timeout));
  const runtime::Executor executor = co_await asio::this_coro::executor;
  // Only https targets get the shared TLS context; the null pointer chooses the plain stream.
  auto connection = std::make_unique<Connection>(executor, target->tls ? state->tls : nullptr,
                                                 state->options.max_body_bytes);

  auto endpoints = co_await resolve(*target, deadline);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
  beast::tcp_stream& socket = connection->lowest();
  // The same deadline that bounded resolution also bounds the connect.
  socket.expires_at(deadline);
  auto [connect_ec, endpoint] = co_await socket.async_connect(*endpoints, use_tuple);
  if (connect_ec) {
    co_return std::unexpected(step_error(connect_ec, HttpErrorKind::Connect, HttpErrorKind::Timeout,
                                         fmt::format("{}:{}", target->host, target->port)));
  }
  if (connection->secure) {
    auto shaken = co_await handshake(*connection->secure, *target);
    if (!shaken) co_return std::unexpected(std::move(shaken.error()));
    auto head = co_await write_and_read_head(*connection->secure, *connection, *message);
    if (!head) co_return std::unexpected(std::move(head.error()));
  } else {
    auto head = co_await write_and_read_head(*connection->plain, *connection, *message);
    if (!head) co_return std::unexpected(std::move(head.error()));
  }

  // The header fields are copied out, while the connection itself moves into the response so the
  // body can be read later.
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
  // Each catch stores its error here, and the co_return inside try leaves before the last line
  // whenever the exchange finishes normally.
  std::optional<HttpError> failure;
  try {
    co_return co_await exchange(std::move(state), std::move(request));
  } catch (const boost::system::system_error& e) {
    // operation_aborted is rethrown so that cancelling the task still propagates instead of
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

Task<std::expected<std::string, HttpError>> read_body_of(std::unique_ptr<Connection> connection) {
  auto& parser = connection->parser;
  // A declared Content-Length above the limit fails before any body byte is read; with a limit of
  // 1000, "Content-Length: 5000" gives BodyTooLarge at once.
  if (const auto length = parser.content_length(); length && *length > connection->max_body_bytes) {
    co_return std::unexpected(
        error(HttpErrorKind::BodyTooLarge,
              fmt::format("{} bytes announced, more than {} bytes", *length, connection->max_body_bytes)));
  }
  // The parser limit still applies to chunked bodies and bodies without a declared length.
  parser.body_limit(connection->max_body_bytes);
  // One declaration per branch: g++ 12 destroys a conditional expression's
  // co_await result twice.
  if (!parser.is_done() && connection->secure) {
    auto rest = co_await read_rest(*connection->secure, *connection);
    if (!rest) co_return std::unexpected(std::move(rest.error()));
  } else if (!parser.is_done()) {
    auto rest = co_await read_rest(*connection->plain, *connection);
    if (!rest) co_return std::unexpected(std::move(rest.error()));
  }
  // When the parser is already done, the body that arrived with the head is returned as it is.
  co_return std::move(parser.get().body());
}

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

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& field : headers_) {
    if (equal_ignoring_case(field.name, name)) return field.value;
  }
  return std::nullopt;
}

// The first call moves the connection out, so any later call gets the BodyRead error.
Task<std::expected<std::string, HttpError>> HttpResponse::read_body() {
  if (!connection_) return body_already_read();
  return read_body_of(std::move(connection_));
}

// The TLS context, and with it any tls_context_hook, is built before the client exists, so a
// failing hook fails create. Exceptions thrown during setup become Setup errors.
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
  // The task holds its own reference to the client state, so the request does not depend on this
  // HttpClient object staying alive.
  return send_request(state_, std::move(request));
}

std::chrono::milliseconds HttpClient::timeout() const {
  return state_->options.timeout;
}

}  // namespace zyr::dashboard
