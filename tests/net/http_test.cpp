#include "net/http.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "net/websocket.hpp"
#include "peers/fake_dashboard.hpp"
#include "peers/peer_process.hpp"
#include "support/temp_dir.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::net {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using testing::closed_port;
using testing::FakeAnswer;
using testing::FakeDashboard;
using testing::FakeDashboardOptions;
using testing::json_answer;

// What one exchange gave: the send error, or the head and the body outcome.
struct Outcome {
  std::optional<HttpError> send_error;
  unsigned status = 0;
  std::string reason;
  std::optional<std::string> content_type;
  std::optional<std::expected<std::string, HttpError>> body;
  std::optional<std::expected<std::string, HttpError>> second_body;
};

// Sends and reads the body on one task, as the agent's callers do.
Task<Outcome> fetch(HttpClient client, HttpRequest request, bool read_twice = false) {
  Outcome outcome;
  auto response = co_await client.send(std::move(request));
  if (!response) {
    outcome.send_error = response.error();
    co_return outcome;
  }
  outcome.status = response->status();
  outcome.reason = response->reason();
  if (auto type = response->header("content-type")) outcome.content_type = std::string(*type);
  outcome.body = co_await response->read_body();
  if (read_twice) outcome.second_body = co_await response->read_body();
  co_return outcome;
}

HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = HttpClient::create();
    ASSERT_TRUE(made) << made.error().display();
    client_.emplace(*made);
  }

  void start_server(FakeDashboardOptions options = {}) {
    auto started = FakeDashboard::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }

  void script(std::vector<FakeAnswer> answers) {
    auto done = server_->script(std::move(answers));
    ASSERT_TRUE(done) << done.error();
  }

  std::vector<testing::RecordedRequest> requests() {
    auto list = server_->requests();
    EXPECT_TRUE(list) << list.error();
    return list ? *list : std::vector<testing::RecordedRequest>{};
  }

  Outcome run(HttpRequest request, bool read_twice = false) {
    return runtime_.block_on(fetch(*client_, std::move(request), read_twice));
  }
  Outcome run_with(HttpClient client, HttpRequest request) {
    return runtime_.block_on(fetch(std::move(client), std::move(request)));
  }

  runtime::Runtime runtime_{2};
  std::optional<HttpClient> client_;
  std::unique_ptr<FakeDashboard> server_;
};

TEST_F(HttpTest, GetReturnsTheHeadAndBodyAndSendsTheHeadersInOrder) {
  start_server();
  auto answer = json_answer("GET", "/api/things?limit=2", R"({"a":1})");
  answer.headers.emplace_back("X-Extra", "yes");
  script({answer});
  HttpRequest request = get(server_->url() + "/api/things?limit=2#fragment");
  request.headers = {{"X-API-Key", "key-1"}, {"X-Second", "two"}};

  const Outcome outcome = run(request);

  ASSERT_FALSE(outcome.send_error) << outcome.send_error->display();
  EXPECT_EQ(outcome.status, 200u);
  EXPECT_EQ(outcome.reason, "OK");
  EXPECT_EQ(outcome.content_type, "application/json");
  ASSERT_TRUE(outcome.body && *outcome.body);
  EXPECT_EQ(**outcome.body, R"({"a":1})");
  const auto received = requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].path, "/api/things?limit=2");
  ASSERT_EQ(received[0].headers.size(), 3u);
  EXPECT_EQ(received[0].headers[0], (std::pair<std::string, std::string>("Host", server_->url().substr(7))));
  EXPECT_EQ(received[0].headers[1], (std::pair<std::string, std::string>("X-API-Key", "key-1")));
  EXPECT_EQ(received[0].headers[2], (std::pair<std::string, std::string>("X-Second", "two")));
  EXPECT_EQ(received[0].body, "");
}

TEST_F(HttpTest, RequestBodiesCarryTheirLength) {
  start_server();
  script({FakeAnswer{}});
  struct Case {
    HttpMethod method;
    std::optional<std::string> json;
    std::string method_text;
    std::optional<std::string> content_length;
  };
  const std::vector<Case> cases = {
      {HttpMethod::Post, R"({"x":"é"})", "POST", "10"},
      {HttpMethod::Patch, R"({})", "PATCH", "2"},
      {HttpMethod::Post, std::nullopt, "POST", "0"},
      {HttpMethod::Patch, std::nullopt, "PATCH", "0"},
      {HttpMethod::Put, std::nullopt, "PUT", "0"},
      {HttpMethod::Delete, std::nullopt, "DELETE", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method_text);
    ASSERT_TRUE(server_->reset());
    script({FakeAnswer{}});
    HttpRequest request = get(server_->url() + "/p");
    request.method = c.method;
    if (c.json) set_json_body(request, *c.json);
    const Outcome outcome = run(request);
    ASSERT_FALSE(outcome.send_error) << outcome.send_error->display();
    const auto received = requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, c.method_text);
    EXPECT_EQ(received[0].header("Content-Length"), c.content_length);
    EXPECT_EQ(received[0].header("Content-Type"),
              c.json ? std::optional<std::string>("application/json") : std::nullopt);
    EXPECT_EQ(received[0].body, c.json.value_or(""));
  }
}

TEST_F(HttpTest, ChunkedBodyIsJoined) {
  start_server();
  FakeAnswer answer;
  answer.body = std::string(100, 'c') + "end";
  answer.chunked = true;
  script({answer});
  const Outcome outcome = run(get(server_->url() + "/"));
  ASSERT_TRUE(outcome.body && *outcome.body);
  EXPECT_EQ(**outcome.body, answer.body);
}

TEST_F(HttpTest, RedirectIsReturnedNotFollowed) {
  start_server();
  FakeAnswer redirect;
  redirect.path = "/from";
  redirect.status = 302;
  redirect.headers = {{"Location", server_->url() + "/to"}};
  script({redirect, json_answer("*", "/to", "{}")});
  const Outcome outcome = run(get(server_->url() + "/from"));
  ASSERT_FALSE(outcome.send_error) << outcome.send_error->display();
  EXPECT_EQ(outcome.status, 302u);
  const auto received = requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "/from");
}

TEST_F(HttpTest, StatusWithoutStandardPhraseIsReturned) {
  start_server();
  FakeAnswer answer;
  answer.status = 799;
  answer.reason = "";
  script({answer});
  const Outcome outcome = run(get(server_->url() + "/"));
  ASSERT_FALSE(outcome.send_error) << outcome.send_error->display();
  EXPECT_EQ(outcome.status, 799u);
  EXPECT_EQ(status_text(outcome.status), "799 <unknown status code>");
}

TEST_F(HttpTest, NoHeadBeforeTheDeadlineIsATimeout) {
  start_server();
  FakeAnswer slow;
  slow.delay_before_head = 60s;
  script({slow});
  HttpRequest request = get(server_->url() + "/slow");
  request.timeout = 200ms;
  const Outcome outcome = run(request);
  ASSERT_TRUE(outcome.send_error);
  EXPECT_EQ(outcome.send_error->kind, HttpErrorKind::Timeout) << outcome.send_error->display();
  EXPECT_FALSE(outcome.send_error->after_head());
}

TEST_F(HttpTest, ClientTimeoutAppliesWhenTheRequestSetsNone) {
  start_server();
  FakeAnswer slow;
  slow.delay_before_head = 60s;
  script({slow});
  HttpClientOptions options;
  options.timeout = 200ms;
  auto client = HttpClient::create(options);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->timeout(), 200ms);
  const Outcome outcome = run_with(*client, get(server_->url() + "/slow"));
  ASSERT_TRUE(outcome.send_error);
  EXPECT_EQ(outcome.send_error->kind, HttpErrorKind::Timeout);
}

Task<void> send_and_flag(HttpClient client, HttpRequest request,
                         std::shared_ptr<std::atomic<bool>> returned) {
  auto response = co_await client.send(std::move(request));
  returned->store(true);
}

Task<void> wait_for(runtime::TaskHandle handle) {
  co_await handle.wait();
}

TEST_F(HttpTest, AbortEndsTheRequestAtOnce) {
  start_server();
  FakeAnswer slow;
  slow.delay_before_head = 60s;
  script({slow});
  HttpRequest request = get(server_->url() + "/slow");
  request.timeout = 120s;
  auto returned = std::make_shared<std::atomic<bool>>(false);
  const runtime::TaskHandle handle =
      runtime::spawn(runtime_.executor(), send_and_flag(*client_, request, returned));
  auto arrived = server_->requests(1, 10s);
  ASSERT_TRUE(arrived && arrived->size() == 1u);
  handle.abort();
  runtime_.block_on(wait_for(handle));
  EXPECT_TRUE(handle.is_finished());
  EXPECT_FALSE(returned->load()) << "the send must unwind, not return an error";
}

TEST_F(HttpTest, StalledBodyAfterTheHeadFailsTheBodyNotTheSend) {
  start_server();
  FakeAnswer stall;
  stall.body = R"({"success":true})";
  stall.stall_body = true;
  script({stall});
  HttpRequest request = get(server_->url() + "/stall");
  request.timeout = 300ms;
  const Outcome outcome = run(request);
  ASSERT_FALSE(outcome.send_error) << outcome.send_error->display();
  EXPECT_EQ(outcome.status, 200u);
  ASSERT_TRUE(outcome.body);
  ASSERT_FALSE(*outcome.body);
  EXPECT_EQ(outcome.body->error().kind, HttpErrorKind::BodyTimeout) << outcome.body->error().display();
  EXPECT_TRUE(outcome.body->error().after_head());
}

TEST_F(HttpTest, BodyOverTheBoundIsRefused) {
  start_server();
  HttpClientOptions options;
  options.max_body_bytes = 16;
  auto client = HttpClient::create(options);
  ASSERT_TRUE(client);
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "Content-Length");
    FakeAnswer big;
    big.body = std::string(17, 'x');
    big.chunked = chunked;
    FakeAnswer fits;
    fits.path = "/fits";
    fits.body = std::string(16, 'y');
    fits.chunked = chunked;
    script({fits, big});
    const Outcome refused = run_with(*client, get(server_->url() + "/big"));
    ASSERT_FALSE(refused.send_error) << refused.send_error->display();
    ASSERT_TRUE(refused.body);
    ASSERT_FALSE(*refused.body);
    EXPECT_EQ(refused.body->error().kind, HttpErrorKind::BodyTooLarge) << refused.body->error().display();
    const Outcome accepted = run_with(*client, get(server_->url() + "/fits"));
    ASSERT_TRUE(accepted.body && *accepted.body);
    EXPECT_EQ(**accepted.body, fits.body);
  }
}

TEST_F(HttpTest, ConnectionClosedWithoutAnswerIsAReceiveError) {
  start_server();
  FakeAnswer close;
  close.close = true;
  script({close});
  const Outcome outcome = run(get(server_->url() + "/"));
  ASSERT_TRUE(outcome.send_error);
  EXPECT_EQ(outcome.send_error->kind, HttpErrorKind::Receive) << outcome.send_error->display();
}

TEST_F(HttpTest, RefusedConnectionIsAConnectError) {
  const std::uint16_t port = closed_port();
  const Outcome outcome = run(get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_TRUE(outcome.send_error);
  EXPECT_EQ(outcome.send_error->kind, HttpErrorKind::Connect);
  EXPECT_EQ(outcome.send_error->display(),
            "connection failed: 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST_F(HttpTest, SecondBodyReadFails) {
  start_server();
  script({FakeAnswer{}});
  const Outcome outcome = run(get(server_->url() + "/"), true);
  ASSERT_TRUE(outcome.body && *outcome.body);
  ASSERT_TRUE(outcome.second_body);
  ASSERT_FALSE(*outcome.second_body);
  EXPECT_EQ(outcome.second_body->error().kind, HttpErrorKind::BodyRead);
}

TEST_F(HttpTest, UnusableUrlsAreRefusedBeforeConnecting) {
  const std::vector<std::string> urls = {
      "ftp://127.0.0.1/x",
      "not a url",
      "http://",
      "http:///path",
      "mailto:someone@example.com",
      "http://user:secret@127.0.0.1/",
      "http://127.0.0.1:0/",
      "http://127.0.0.1:99999/",
      "http://127.0.0.1:65536/",
      "/relative/path",
      "",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    const Outcome outcome = run(get(url));
    ASSERT_TRUE(outcome.send_error);
    EXPECT_EQ(outcome.send_error->kind, HttpErrorKind::InvalidUrl) << outcome.send_error->display();
  }
}

TEST_F(HttpTest, HeadersThatCannotBeSentAreRefused) {
  const std::vector<HttpHeader> headers = {
      {"X-API-Key", "line\r\nX-Injected: 1"},
      {"X-API-Key", "line\nbreak"},
      {"X-API-Key", std::string("nul\0", 4)},
      {"Bad Name", "v"},
      {"", "v"},
      {"Host", "elsewhere"},
      {"content-length", "5"},
      {"Transfer-Encoding", "chunked"},
  };
  for (const auto& header : headers) {
    SCOPED_TRACE(header.name);
    HttpRequest request = get("http://127.0.0.1:1/");
    request.headers = {header};
    const Outcome outcome = run(request);
    ASSERT_TRUE(outcome.send_error);
    EXPECT_EQ(outcome.send_error->kind, HttpErrorKind::InvalidRequest) << outcome.send_error->display();
  }
}

TEST_F(HttpTest, TlsHookFailureFailsTheBuild) {
  bool called = false;
  HttpClientOptions options;
  options.tls_context_hook = [&called](ssl_ctx_st&) -> std::expected<void, std::string> {
    called = true;
    return std::unexpected("no certificate");
  };
  auto client = HttpClient::create(options);
  EXPECT_TRUE(called);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, HttpErrorKind::Setup);
  EXPECT_EQ(client.error().display(), "HTTP client set-up failed: no certificate");
}

class HttpsTest : public HttpTest {
 protected:
  // The client reads the roots when it is built: trust first, then build.
  Outcome run_trusting(const std::filesystem::path& ca, HttpRequest request) {
    testing::ScopedEnvironment trust("SSL_CERT_FILE", ca.string());
    auto client = HttpClient::create();
    EXPECT_TRUE(client);
    return run_with(*client, std::move(request));
  }
};

TEST_F(HttpsTest, TrustedCertificateMatchingTheNameOrAddressIsAccepted) {
  start_server({.tls = true, .certificate_names = "DNS:localhost,IP:127.0.0.1"});
  script({json_answer("GET", "/secure", R"({"ok":true})")});
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    const Outcome outcome = run_trusting(server_->ca_file(), get(server_->url_with_host(host) + "/secure"));
    ASSERT_FALSE(outcome.send_error) << outcome.send_error->display() << server_->output();
    ASSERT_TRUE(outcome.body && *outcome.body);
    EXPECT_EQ(**outcome.body, R"({"ok":true})");
  }
  const auto received = requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].header("Host"), "localhost:" + std::to_string(server_->port()));
}

TEST_F(HttpsTest, HostNameMismatchFails) {
  start_server({.tls = true, .certificate_names = "DNS:other.example"});
  script({FakeAnswer{}});
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    const Outcome outcome = run_trusting(server_->ca_file(), get(server_->url_with_host(host) + "/"));
    ASSERT_TRUE(outcome.send_error);
    EXPECT_EQ(outcome.send_error->kind, HttpErrorKind::Tls) << outcome.send_error->display();
    EXPECT_NE(outcome.send_error->detail.find("mismatch"), std::string::npos)
        << outcome.send_error->display();
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(HttpsTest, UntrustedCertificateFails) {
  start_server({.tls = true});
  script({FakeAnswer{}});
  testing::TempDir other;
  auto other_ca = testing::make_test_certificates(other.path(), "DNS:localhost");
  ASSERT_TRUE(other_ca) << other_ca.error();
  const Outcome outcome = run_trusting(other_ca->ca, get(server_->url() + "/"));
  ASSERT_TRUE(outcome.send_error);
  EXPECT_EQ(outcome.send_error->kind, HttpErrorKind::Tls) << outcome.send_error->display();
  EXPECT_NE(outcome.send_error->detail.find("certificate"), std::string::npos)
      << outcome.send_error->display();
  EXPECT_TRUE(requests().empty());
}

// Clients built while the roots stay the same share one TLS context; that
// must never keep a client from the roots in force when it is built, even
// when the file is rewritten in place with content of the same length.
TEST_F(HttpsTest, AClientTrustsTheRootsAsTheyAreWhenItIsBuilt) {
  start_server({.tls = true});
  auto other = FakeDashboard::start({.tls = true});
  ASSERT_TRUE(other) << other.error();
  testing::TempDir folder;
  const auto roots = folder.path() / "roots.pem";
  testing::write_file(roots, testing::read_file(server_->ca_file()));
  testing::ScopedEnvironment trust("SSL_CERT_FILE", roots.string());
  const auto reaches = [this](const HttpClient& client, const std::string& url) {
    const Outcome outcome = run_with(client, get(url + "/"));
    if (outcome.send_error) {
      EXPECT_EQ(outcome.send_error->kind, HttpErrorKind::Tls) << outcome.send_error->display();
    }
    return !outcome.send_error;
  };

  auto before = HttpClient::create();
  ASSERT_TRUE(before) << before.error().display();
  auto unchanged = HttpClient::create();
  ASSERT_TRUE(unchanged) << unchanged.error().display();
  EXPECT_TRUE(reaches(*before, server_->url()));
  EXPECT_TRUE(reaches(*unchanged, server_->url()));
  EXPECT_FALSE(reaches(*unchanged, (*other)->url()));

  testing::write_file(roots, testing::read_file((*other)->ca_file()));
  auto after = HttpClient::create();
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_TRUE(reaches(*after, (*other)->url()));
  EXPECT_FALSE(reaches(*after, server_->url()));
  EXPECT_TRUE(reaches(*before, server_->url()));
  EXPECT_FALSE(reaches(*before, (*other)->url()));

  std::filesystem::remove(roots);
  auto without = HttpClient::create();
  ASSERT_TRUE(without) << without.error().display();
  EXPECT_FALSE(reaches(*without, (*other)->url()));
}

TEST_F(HttpsTest, StalledBodyOverTlsFailsTheBody) {
  start_server({.tls = true});
  FakeAnswer stall;
  stall.body = "{}";
  stall.stall_body = true;
  script({stall});
  HttpRequest request = get(server_->url() + "/");
  request.timeout = 300ms;
  const Outcome outcome = run_trusting(server_->ca_file(), request);
  ASSERT_FALSE(outcome.send_error) << outcome.send_error->display();
  ASSERT_TRUE(outcome.body);
  ASSERT_FALSE(*outcome.body);
  EXPECT_EQ(outcome.body->error().kind, HttpErrorKind::BodyTimeout);
}

TEST(HttpTextTest, StatusText) {
  const std::vector<std::pair<unsigned, std::string>> cases = {
      {200, "200 OK"},
      {101, "101 Switching Protocols"},
      {302, "302 Found"},
      {401, "401 Unauthorized"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {409, "409 Conflict"},
      {413, "413 Content Too Large"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {306, "306 <unknown status code>"},
      {418, "418 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {799, "799 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(status_text(status), text);
  }
}

TEST(HttpTextTest, ErrorForms) {
  const HttpError refused{HttpErrorKind::Connect, "127.0.0.1:1: Connection refused"};
  EXPECT_EQ(refused.display(), "connection failed: 127.0.0.1:1: Connection refused");
  EXPECT_EQ(refused.debug(), R"(Connect("127.0.0.1:1: Connection refused"))");
  EXPECT_FALSE(refused.after_head());
  const HttpError bare{HttpErrorKind::BodyTooLarge, ""};
  EXPECT_EQ(bare.display(), "response body too large");
  EXPECT_TRUE(bare.after_head());
}

// The job channel logs these after "WS client: ".
TEST(HttpTextTest, WebSocketEndForms) {
  const std::vector<std::pair<WebSocketEnd, std::string>> cases = {
      {{WebSocketEndKind::Closed, {}}, "server closed connection"},
      {{WebSocketEndKind::StreamEnded, {}}, "stream ended"},
      {{WebSocketEndKind::ReadFailed, "Connection reset by peer"}, "read error: Connection reset by peer"},
  };
  for (const auto& [end, text] : cases) {
    EXPECT_EQ(end.display(), text);
  }
}

TEST(HttpTextTest, PathSegmentEncoding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"job-1_a.b~C9", "job-1_a.b~C9"},
      {"a/b", "a%2Fb"},
      {"a b?c#d", "a%20b%3Fc%23d"},
      {"100%", "100%25"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"é", "%C3%A9"},
      {"", ""},
      {std::string("\0\r\n", 3), "%00%0D%0A"},
  };
  for (const auto& [raw, encoded] : cases) {
    EXPECT_EQ(encode_path_segment(raw), encoded) << raw;
  }
}

}  // namespace
}  // namespace zyr::net
