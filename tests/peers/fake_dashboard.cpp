/*
 * Drives a fake dashboard server that runs as a Python script. launch starts the script with a
 * ready file and reads the service port and the control port from that file. All other calls go to
 * the control port as single blocking HTTP/1.1 exchanges over loopback: script turns FakeAnswer
 * values into JSON and posts them, reset clears the server's state, and requests fetches the
 * recorded requests and converts each JSON record back into a RecordedRequest. The destructor
 * stops the server's process group using the pid that launch stored.
 */
#include "peers/fake_dashboard.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "peers/peer_process.hpp"

namespace zyr::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";
// Time the script has to write its ready file after it is spawned.
constexpr auto kStartTimeout = 20s;
// Grace period handed to stop_process_group by the destructor.
constexpr auto kStopTimeout = 10s;
// Longer than any wait a test asks of /__requests.
constexpr auto kControlTimeout = 60s;

// In the source tree, named by the build: __FILE__ may be relative to the
// compiler's folder (ccache's base_dir rewrites it), not to the test's.
fs::path script_path() {
  return fs::path(ZYR_SOURCE_DIR) / "tests" / "peers" / "fake_dashboard.py";
}

// Compares byte by byte after tolower, so "Host" and "host" match but "Host" and "Hosts" fail at
// the size check. The unsigned char cast keeps bytes above 127 from reaching tolower as negative
// values.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Owns one descriptor and closes it on scope exit, so every early return in exchange releases the
// socket. Copying is deleted so the descriptor is closed only once, and a negative descriptor from
// a failed ::socket is left alone.
class Socket final {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// One blocking HTTP/1.1 exchange with the control port (Connection: close, so
// the answer ends with the connection). Returns the body of a 200 answer.
std::expected<std::string, std::string> exchange(std::uint16_t port, std::string_view method,
                                                 std::string_view target, std::string_view body) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(fmt::format("connect to control port {}: {}", port, std::strerror(errno)));
  }
  const std::string request = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      method, target, port, body.size(), body);
  // send may write only part of the buffer, so this loops until the whole request is out. EINTR
  // retries without advancing, while an error or a zero-byte send ends the exchange.
  for (std::size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a peer that has already closed into an EPIPE error instead of a SIGPIPE
    // that would end the test process.
    const ssize_t n = ::send(socket.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(fmt::format("send to control port: {}", std::strerror(errno)));
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + kControlTimeout;
  // Reads until the server closes the connection, which Connection: close makes the end of the
  // answer. Each pass recomputes the time left, so kControlTimeout bounds the whole read, not each
  // recv.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::unexpected("control port did not answer in time");
    pollfd entry{socket.fd(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll timeout returns 0 and loops back; the recomputed time left is then zero or less, and
    // the deadline error is returned.
    if (ready <= 0) continue;
    char buffer[16384];
    const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("recv from control port: {}", std::strerror(errno)));
    // Zero bytes means the server closed the connection in order, so the answer is complete.
    if (n == 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t head_end = answer.find("\r\n\r\n");
  // Only a status line starting "HTTP/1.1 200 " counts as success. Any other status, or an answer
  // without the blank line that ends the head, is reported with the raw answer quoted in full.
  if (head_end == std::string::npos || !answer.starts_with("HTTP/1.1 200 ")) {
    return std::unexpected(fmt::format("control request {} {} failed: {}", method, target, answer));
  }
  // Skips the four bytes of the blank line: for head_end 40 the body starts at offset 44.
  return answer.substr(head_end + 4);
}

// Gives the frame-type name the script reads. The return after the switch covers a value outside
// the enumerators.
std::string_view frame_type(FakeFrame::Type type) {
  switch (type) {
    case FakeFrame::Type::Text:
      return "text";
    case FakeFrame::Type::Binary:
      return "binary";
    case FakeFrame::Type::Ping:
      return "ping";
    case FakeFrame::Type::Close:
      return "close";
  }
  return "text";
}

// Gives the name of what happens after the frames, with the same fallback as frame_type for an
// out-of-range value.
std::string_view then_name(FakeWebSocket::Then then) {
  switch (then) {
    case FakeWebSocket::Then::Hold:
      return "hold";
    case FakeWebSocket::Then::Close:
      return "close";
    case FakeWebSocket::Then::Drop:
      return "drop";
  }
  return "hold";
}

// Writes one answer as a JSON object. Optional path, times and reason are omitted when absent.
// Headers become two-element [name, value] arrays, which keeps their order and any duplicates, and
// durations are sent as whole milliseconds.
void write_answer(json::Writer& out, const FakeAnswer& answer) {
  out.begin_object();
  out.key("method").string(answer.method);
  if (answer.path) out.key("path").string(*answer.path);
  if (answer.times) out.key("times").unsigned_integer(*answer.times);
  out.key("status").signed_integer(answer.status);
  if (answer.reason) out.key("reason").string(*answer.reason);
  out.key("body").string(answer.body);
  out.key("headers").begin_array();
  for (const auto& [name, value] : answer.headers) out.begin_array().string(name).string(value).end_array();
  out.end_array();
  out.key("delay_ms").signed_integer(answer.delay_before_head.count());
  out.key("stall_body").boolean(answer.stall_body);
  out.key("chunked").boolean(answer.chunked);
  out.key("close").boolean(answer.close);
  // The websocket object is written only when an upgrade is scripted; the frames keep their order.
  if (answer.websocket) {
    out.key("websocket").begin_object().key("frames").begin_array();
    for (const auto& frame : answer.websocket->frames) {
      out.begin_object();
      out.key("type").string(frame_type(frame.type));
      out.key("data").string(frame.data);
      out.key("delay_ms").signed_integer(frame.delay.count());
      // close_code is written for every frame, not only Close frames.
      out.key("code").signed_integer(frame.close_code);
      out.end_object();
    }
    out.end_array();
    out.key("then").string(then_name(answer.websocket->then));
    out.end_object();
  }
  out.end_object();
}

// Checks that method, path, headers and body are each present with the right JSON type, and that
// every header is an array of exactly two strings. The first mismatch fails the whole conversion,
// with the offending JSON quoted.
std::expected<RecordedRequest, std::string> recorded_from_json(const json::Value& value) {
  const auto* method = value.find("method");
  const auto* path = value.find("path");
  const auto* headers = value.find("headers");
  const auto* body = value.find("body");
  if (!method || !method->as_string() || !path || !path->as_string() || !headers || !headers->as_array() ||
      !body || !body->as_string()) {
    return std::unexpected(fmt::format("unexpected request record: {}", json::to_text(value)));
  }
  // Headers start empty and are appended in record order, so header() later returns the first
  // occurrence as received.
  RecordedRequest request{*method->as_string(), *path->as_string(), {}, *body->as_string()};
  for (const auto& pair : *headers->as_array()) {
    const auto* items = pair.as_array();
    if (!items || items->size() != 2 || !(*items)[0].as_string() || !(*items)[1].as_string()) {
      return std::unexpected(fmt::format("unexpected header record: {}", json::to_text(pair)));
    }
    request.headers.emplace_back(*(*items)[0].as_string(), *(*items)[1].as_string());
  }
  return request;
}

}  // namespace

FakeAnswer json_answer(std::string method, std::string path, std::string json_body, int status) {
  FakeAnswer answer;
  answer.method = std::move(method);
  answer.path = std::move(path);
  answer.status = status;
  answer.body = std::move(json_body);
  // The answer matches only this method and exact path, and times stays absent, so it keeps
  // answering every matching request.
  answer.headers = {{"Content-Type", "application/json"}};
  return answer;
}

// Returns the first header whose name matches ignoring case. With headers
// [("X-A","1"),("x-a","2")], header("x-a") gives "1" and header_count("x-a") gives 2.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& entry : headers) count += equal_ignoring_case(entry.first, name) ? 1 : 0;
  return count;
}

// Method and path must match exactly, and the path includes any query, so "/a?b=1" is not counted
// for "/a".
std::size_t count_of(const std::vector<RecordedRequest>& requests, std::string_view method,
                     std::string_view path) {
  std::size_t found = 0;
  for (const auto& request : requests) {
    if (request.method == method && request.path == path) ++found;
  }
  return found;
}

std::expected<std::unique_ptr<FakeDashboard>, std::string> FakeDashboard::start(
    FakeDashboardOptions options) {
  // Key's constructor is private, so only FakeDashboard can build an instance, and launch always
  // runs before the object is handed out.
  auto server = std::make_unique<FakeDashboard>(Key{});
  if (auto launched = server->launch(options); !launched) return std::unexpected(launched.error());
  return server;
}

std::expected<void, std::string> FakeDashboard::launch(const FakeDashboardOptions& options) {
  tls_ = options.tls;
  const fs::path ready = temp_ / "ready";
  std::vector<std::string> argv = {kPython, script_path().string(), "--ready-file", ready.string()};
  if (tls_) {
    // The certificates go into this dashboard's own temporary folder, with the subjectAltName
    // taken from the options.
    auto made = make_test_certificates(temp_.path(), options.certificate_names);
    if (!made) return std::unexpected(made.error());
    certificates_ = *made;
    argv.insert(argv.end(),
                {"--tls-cert", certificates_.certificate.string(), "--tls-key", certificates_.key.string()});
  }
  auto pid = start_with_ready_file({argv, environment_without_python(), temp_ / "server.out"}, ready,
                                   kStartTimeout, "fake_dashboard.py");
  if (!pid) return std::unexpected(pid.error());
  pid_ = *pid;
  // The ready file holds two whitespace-separated numbers, the service port first: "41001 41002"
  // gives port_ 41001 and control_port_ 41002.
  std::istringstream ports(read_text(ready));
  unsigned service = 0;
  unsigned control = 0;
  // Rejects a missing number, 0, or anything above 65535 before narrowing to uint16_t, so a
  // garbled file fails instead of producing a wrapped port.
  if (!(ports >> service >> control) || service == 0 || service > 65535 || control == 0 || control > 65535) {
    return std::unexpected(fmt::format("unreadable ready file: {}", read_text(ready)));
  }
  port_ = static_cast<std::uint16_t>(service);
  control_port_ = static_cast<std::uint16_t>(control);
  return {};
}

FakeDashboard::~FakeDashboard() {
  // SIGTERM to the server's process group, SIGKILL when it does not end in time.
  stop_process_group(pid_, kStopTimeout);
}

std::string FakeDashboard::url() const {
  // With TLS the host is localhost, the DNS name in the default certificate_names; plain HTTP uses
  // the loopback address directly.
  return url_with_host(tls_ ? "localhost" : "127.0.0.1");
}

std::string FakeDashboard::url_with_host(std::string_view host) const {
  return fmt::format("{}://{}:{}", tls_ ? "https" : "http", host, port_);
}

std::expected<std::string, std::string> FakeDashboard::control(std::string_view method,
                                                               std::string_view target,
                                                               std::string_view body) const {
  return exchange(control_port_, method, target, body);
}

// Posts {"answers":[...],"append":bool}. The reply body is discarded; only a 200 status matters.
std::expected<void, std::string> FakeDashboard::script(std::vector<FakeAnswer> answers, bool append) const {
  json::Writer out;
  out.begin_object().key("answers").begin_array();
  for (const auto& answer : answers) write_answer(out, answer);
  out.end_array().key("append").boolean(append).end_object();
  auto done = control("POST", "/__script", out.text());
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<void, std::string> FakeDashboard::reset() const {
  auto done = control("POST", "/__reset", "");
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<std::vector<RecordedRequest>, std::string> FakeDashboard::requests(
    std::size_t at_least, std::chrono::milliseconds wait) const {
  // at_least and timeout_ms ask the server to delay its reply until that many requests are
  // recorded or the wait has passed; a wait of 0 returns at once.
  auto body =
      control("GET", fmt::format("/__requests?at_least={}&timeout_ms={}", at_least, wait.count()), "");
  if (!body) return std::unexpected(body.error());
  auto document = json::parse(*body);
  if (!document)
    return std::unexpected(fmt::format("unreadable request list: {}", document.error().display()));
  // Expects a top-level "requests" array. Elements are converted in order, and the first bad
  // record fails the whole call.
  const auto* list = document->find("requests");
  if (!list || !list->as_array()) return std::unexpected(fmt::format("unexpected request list: {}", *body));
  std::vector<RecordedRequest> requests;
  for (const auto& element : *list->as_array()) {
    auto request = recorded_from_json(element);
    if (!request) return std::unexpected(request.error());
    requests.push_back(std::move(*request));
  }
  return requests;
}

// Reads the same file launch gave start_with_ready_file as the server's output path.
std::string FakeDashboard::output() const {
  return read_text(temp_ / "server.out");
}

}  // namespace zyr::testing
