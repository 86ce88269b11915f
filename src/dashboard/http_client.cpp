// The HTTP/1.1 client on Beast over Asio's TCP and TLS streams. The only file
// of the module that includes Beast, Asio's SSL layer and Boost.URL: together
// they cost over a minute of compilation under the sanitizers.

#include "dashboard/http.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/optional.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "util/text.hpp"

namespace zyr::dashboard {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using runtime::Task;
using ErrorCode = boost::system::error_code;
using Message = bhttp::request<bhttp::string_body>;

namespace detail {

struct ClientState {
  HttpClientOptions options;
  std::shared_ptr<ssl::context> tls;
};

// One request's connection, from the connect to the end of the body.
struct Connection {
  Connection(const runtime::Executor& executor, std::shared_ptr<ssl::context> context, std::size_t max_body)
      : tls(std::move(context)), max_body_bytes(max_body) {
    if (tls) {
      secure.emplace(executor, *tls);
    } else {
      plain.emplace(executor);
    }
    parser.header_limit(kHeaderLimitBytes);
    // The bound is applied when the body is read, so that a long body is a
    // body failure and not a failure to receive the head.
    parser.body_limit(boost::none);
  }

  beast::tcp_stream& lowest() { return plain ? *plain : beast::get_lowest_layer(*secure); }

  static constexpr std::uint32_t kHeaderLimitBytes = 64 * 1024;

  std::shared_ptr<ssl::context> tls;  // declared first: it must outlive the stream
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  std::size_t max_body_bytes;
};

}  // namespace detail

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Target {
  bool tls = false;
  bool host_is_ip = false;
  std::string host;  // for resolving, SNI and verification: no brackets, no port
  std::string port;
  std::string host_header;
  std::string path_and_query;
};

HttpError error(HttpErrorKind kind, std::string detail) {
  return HttpError{kind, std::move(detail)};
}

// The first queued OpenSSL error as text; the queue is emptied.
std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// An operation ends with operation_aborted only when the task is being
// aborted: the abort must unwind the task, not become an HTTP error.
void rethrow_abort(const ErrorCode& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// The one translation of Asio and Beast error codes into HttpError.
HttpError step_error(const ErrorCode& ec, HttpErrorKind kind, HttpErrorKind timeout_kind,
                     std::string_view context) {
  rethrow_abort(ec);
  if (ec == beast::error::timeout) return error(timeout_kind, "the deadline passed");
  std::string cause = ec.message();
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == bhttp::error::partial_message) {
    cause = "the server closed the connection";
  } else if (ec == bhttp::error::body_limit) {
    kind = HttpErrorKind::BodyTooLarge;
  }
  if (context.empty()) return error(kind, std::move(cause));
  return error(kind, fmt::format("{}: {}", context, cause));
}

// tchar of RFC 9110 section 5.6.2, in ASCII whatever the locale.
bool is_token_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::expected<Target, HttpError> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    return std::unexpected(
        error(HttpErrorKind::InvalidUrl, fmt::format("{}: {}", url, parsed.error().message())));
  const boost::urls::url_view& view = *parsed;
  Target target;
  if (view.scheme_id() == boost::urls::scheme::https) {
    target.tls = true;
    target.port = "443";
  } else if (view.scheme_id() == boost::urls::scheme::http) {
    target.port = "80";
  } else {
    return std::unexpected(
        error(HttpErrorKind::InvalidUrl, fmt::format("{}: only http and https are supported", url)));
  }
  if (!view.has_authority() || view.encoded_host().empty()) {
    return std::unexpected(error(HttpErrorKind::InvalidUrl, fmt::format("{}: no host", url)));
  }
  if (view.has_userinfo()) {
    return std::unexpected(
        error(HttpErrorKind::InvalidUrl, fmt::format("{}: credentials in a URL are not supported", url)));
  }
  switch (view.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      target.host_is_ip = true;
      break;
    case boost::urls::host_type::name:
      break;
    case boost::urls::host_type::none:
    case boost::urls::host_type::ipvfuture:
      return std::unexpected(error(HttpErrorKind::InvalidUrl, fmt::format("{}: unsupported host", url)));
  }
  target.host = view.host_address();
  target.host_header = std::string(view.encoded_host());
  if (view.has_port() && !view.port().empty()) {
    // Boost.URL's port_number() wraps a number above 65535 instead of refusing it.
    const std::string_view digits = view.port();
    unsigned port = 0;
    const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (failure != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
      return std::unexpected(error(HttpErrorKind::InvalidUrl, fmt::format("{}: invalid port", url)));
    }
    target.port = std::to_string(port);
    target.host_header += ":" + target.port;
  }
  target.path_and_query = view.encoded_path().empty() ? "/" : std::string(view.encoded_path());
  if (view.has_query()) target.path_and_query += "?" + std::string(view.encoded_query());
  return target;
}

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

std::expected<Message, HttpError> build_message(const HttpRequest& request, const Target& target) {
  Message message(verb_of(request.method), target.path_and_query, 11);
  message.set(bhttp::field::host, target.host_header);
  for (const auto& [name, value] : request.headers) {
    if (name.empty() ||
        !std::ranges::all_of(name, [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
      return std::unexpected(error(HttpErrorKind::InvalidRequest,
                                   fmt::format("header name {} is not a token", text::quote_debug(name))));
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return std::unexpected(error(HttpErrorKind::InvalidRequest,
                                   fmt::format("the value of header {} holds CR, LF or NUL", name)));
    }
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
  timer.async_wait([weak = std::weak_ptr<tcp::resolver>(resolver)](const ErrorCode& ec) {
    if (ec) return;
    if (auto alive = weak.lock()) alive->cancel();
  });
  auto [ec, results] =
      co_await resolver->async_resolve(target.host, target.port, tcp::resolver::numeric_service, use_tuple);
  timer.cancel();
  if (!ec) co_return results;
  if (ec == asio::error::operation_aborted && std::chrono::steady_clock::now() >= deadline) {
    co_return std::unexpected(
        error(HttpErrorKind::Timeout, fmt::format("resolving {}: the deadline passed", target.host)));
  }
  rethrow_abort(ec);
  co_return std::unexpected(error(HttpErrorKind::Resolve, fmt::format("{}: {}", target.host, ec.message())));
}

// SNI and the host-name (or IP address) check, then the handshake.
Task<std::expected<void, HttpError>> handshake(beast::ssl_stream<beast::tcp_stream>& stream,
                                               const Target& target) {
  SSL* native = stream.native_handle();
  X509_VERIFY_PARAM* parameters = SSL_get0_param(native);
  X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const bool named = target.host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(parameters, target.host.c_str()) == 1
                                       : SSL_set_tlsext_host_name(native, target.host.c_str()) == 1 &&
                                             SSL_set1_host(native, target.host.c_str()) == 1;
  if (!named)
    co_return std::unexpected(error(HttpErrorKind::Tls, fmt::format("{}: {}", target.host, openssl_error())));
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (!ec) co_return std::expected<void, HttpError>{};
  HttpError failure = step_error(ec, HttpErrorKind::Tls, HttpErrorKind::Timeout, target.host);
  const long verified = SSL_get_verify_result(native);
  if (failure.kind == HttpErrorKind::Tls && verified != X509_V_OK) {
    failure.detail += fmt::format(" ({})", X509_verify_cert_error_string(verified));
  }
  co_return std::unexpected(std::move(failure));
}

template <class Stream>
Task<std::expected<void, HttpError>> write_and_read_head(Stream& stream, detail::Connection& connection,
                                                         Message& message) {
  auto [write_ec, written] = co_await bhttp::async_write(stream, message, use_tuple);
  if (write_ec)
    co_return std::unexpected(step_error(write_ec, HttpErrorKind::Send, HttpErrorKind::Timeout, {}));
  auto [read_ec, read] =
      co_await bhttp::async_read_header(stream, connection.buffer, connection.parser, use_tuple);
  if (read_ec)
    co_return std::unexpected(step_error(read_ec, HttpErrorKind::Receive, HttpErrorKind::Timeout, {}));
  co_return std::expected<void, HttpError>{};
}

template <class Stream>
Task<std::expected<void, HttpError>> read_rest(Stream& stream, detail::Connection& connection) {
  auto [ec, read] = co_await bhttp::async_read(stream, connection.buffer, connection.parser, use_tuple);
  if (!ec) co_return std::expected<void, HttpError>{};
  // A body delimited by the end of the connection may end without TLS's
  // close_notify; the parser then needs to be told that the end has come.
  if (ec == ssl::error::stream_truncated && connection.parser.need_eof()) {
    ErrorCode eof_ec;
    connection.parser.put_eof(eof_ec);
    if (!eof_ec) co_return std::expected<void, HttpError>{};
  }
  HttpError failure = step_error(ec, HttpErrorKind::BodyRead, HttpErrorKind::BodyTimeout, {});
  if (failure.kind == HttpErrorKind::BodyTooLarge) {
    failure.detail = fmt::format("more than {} bytes", connection.max_body_bytes);
  }
  co_return std::unexpected(std::move(failure));
}

Task<std::expected<HttpResponse, HttpError>> exchange(std::shared_ptr<const detail::ClientState> state,
                                                      HttpRequest request) {
  auto target = parse_target(request.url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto message = build_message(request, *target);
  if (!message) co_return std::unexpected(std::move(message.error()));
  const runtime::SteadyTime deadline = runtime::deadline_after(
      std::chrono::steady_clock::now(), request.timeout.value_or(state->options.timeout));
  const runtime::Executor executor = co_await asio::this_coro::executor;
  auto connection = std::make_unique<detail::Connection>(executor, target->tls ? state->tls : nullptr,
                                                         state->options.max_body_bytes);

  auto endpoints = co_await resolve(*target, deadline);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
  beast::tcp_stream& socket = connection->lowest();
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

  const auto& received = connection->parser.get();
  std::vector<HttpHeader> headers;
  for (const auto& field : received)
    headers.push_back({std::string(field.name_string()), std::string(field.value())});
  co_return HttpResponse(received.result_int(), std::string(received.reason()), std::move(headers),
                         std::move(connection));
}

// Library exceptions stop here; only an abort of the task passes on.
Task<std::expected<HttpResponse, HttpError>> send_request(std::shared_ptr<const detail::ClientState> state,
                                                          HttpRequest request) {
  std::optional<HttpError> failure;
  try {
    co_return co_await exchange(std::move(state), std::move(request));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    failure = error(HttpErrorKind::Internal, e.what());
  } catch (const std::bad_alloc&) {
    failure = error(HttpErrorKind::Internal, "out of memory");
  } catch (const std::exception& e) {
    failure = error(HttpErrorKind::Internal, e.what());
  }
  co_return std::unexpected(std::move(*failure));
}

Task<std::expected<std::string, HttpError>> read_body_of(std::unique_ptr<detail::Connection> connection) {
  auto& parser = connection->parser;
  if (const auto length = parser.content_length(); length && *length > connection->max_body_bytes) {
    co_return std::unexpected(
        error(HttpErrorKind::BodyTooLarge,
              fmt::format("{} bytes announced, more than {} bytes", *length, connection->max_body_bytes)));
  }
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
  co_return std::move(parser.get().body());
}

Task<std::expected<std::string, HttpError>> body_already_read() {
  co_return std::unexpected(error(HttpErrorKind::BodyRead, "the body was read already"));
}

// The one place where the client's TLS context is made: TLS 1.2 or later,
// the peer verified against the system roots, then the caller's hook (client
// certificates, pinning).
std::expected<std::shared_ptr<ssl::context>, HttpError> make_tls_context(const TlsContextHook& hook) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return std::unexpected(error(HttpErrorKind::Setup, openssl_error()));
  }
  if (SSL_CTX_set_default_verify_paths(native) != 1) {
    return std::unexpected(error(HttpErrorKind::Setup, fmt::format("system roots: {}", openssl_error())));
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  if (hook) {
    if (auto done = hook(*native); !done)
      return std::unexpected(error(HttpErrorKind::Setup, std::move(done.error())));
  }
  return context;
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

Task<std::expected<std::string, HttpError>> HttpResponse::read_body() {
  if (!connection_) return body_already_read();
  return read_body_of(std::move(connection_));
}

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
  return send_request(state_, std::move(request));
}

std::chrono::milliseconds HttpClient::timeout() const {
  return state_->options.timeout;
}

}  // namespace zyr::dashboard
