// The release-information document and the update checks against a release
// server on 127.0.0.1 (the fake dashboard), plain and over TLS.

#include "dashboard/update.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dashboard/dashboard_test_support.hpp"
#include "dashboard/release_info.hpp"
#include "peers/peer_process.hpp"
#include "support/captured_log.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace zyr::dashboard {
namespace {

using namespace std::chrono_literals;
using ::zyr::testing::closed_port;
using ::zyr::testing::FakeAnswer;
using ::zyr::testing::json_answer;

// Update checks log under this target, not the sync's target, so check() collects only their
// lines.
constexpr std::string_view kUpdateTarget = "zyr_agent_cli";
// The scripted answers and url() both use this path, so the fake server's answer matches the
// request the check sends.
constexpr const char* kPath = "/releases/release-info.json";

struct InfoCase {
  std::string text;
  // When `info` is empty, the case expects the read to fail with exactly `message`, including its
  // line and column.
  std::optional<ReleaseInfo> info;  // nothing: the read fails with `message`
  std::string message;
};

// The object form ignores unknown keys, including "Version" with a capital V, and reads null as
// absent. The array form is positional: ["0.7.0",null,"c",null] puts "c" in checksum_sha256. It
// needs exactly four elements, since one fails on length and five fail as trailing characters.
// Error columns point at the failure: `{"download_url":"u"}` is 20 characters long, and the
// missing version is reported at column 20.
TEST(ReleaseInfoTest, ReadsTheObjectAndArrayFormsWithTheirErrors) {
  const std::vector<InfoCase> cases = {
      {R"({"version":"0.7.0"})", ReleaseInfo{.version = "0.7.0"}, ""},
      {R"({"version":"1.0.0","download_url":"https://x/a.tgz","checksum_sha256":"ab12","release_notes":"n"})",
       ReleaseInfo{.version = "1.0.0",
                   .download_url = "https://x/a.tgz",
                   .checksum_sha256 = "ab12",
                   .release_notes = "n"},
       ""},
      {R"({"download_url":null,"extra":{"deep":[1,2,{"x":null}]},"version":"2.0.0","Version":5})",
       ReleaseInfo{.version = "2.0.0"}, ""},
      {R"(["0.7.0",null,"c",null])", ReleaseInfo{.version = "0.7.0", .checksum_sha256 = "c"}, ""},
      {"{}", std::nullopt, "missing field `version` at line 1 column 2"},
      {R"({"download_url":"u"})", std::nullopt, "missing field `version` at line 1 column 20"},
      {R"({"version":null})", std::nullopt, "invalid type: null, expected a string at line 1 column 15"},
      {R"({"version":7})", std::nullopt, "invalid type: integer `7`, expected a string at line 1 column 12"},
      {R"({"version":"1.0.0","release_notes":true})", std::nullopt,
       "invalid type: boolean `true`, expected a string at line 1 column 39"},
      {R"({"version":"1.0.0","version":"2.0.0"})", std::nullopt,
       "duplicate field `version` at line 1 column 28"},
      {R"(["0.7.0"])", std::nullopt,
       "invalid length 1, expected struct ReleaseInfo with 4 elements at line 1 column 9"},
      {R"(["0.7.0",null,null,null,null])", std::nullopt, "trailing characters at line 1 column 25"},
      {R"("0.7.0")", std::nullopt,
       "invalid type: string \"0.7.0\", expected struct ReleaseInfo at line 1 column 7"},
      {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
      {"<html>", std::nullopt, "expected value at line 1 column 1"},
      {R"({"version":"1.0.0"} x)", std::nullopt, "trailing characters at line 1 column 21"},
  };
  for (const InfoCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto info = release_info_from_json(c.text);
    if (c.info) {
      ASSERT_TRUE(info) << info.error().display();
      EXPECT_EQ(*info, *c.info);
    } else {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().display(), c.message);
    }
  }
}

// Unset or empty falls back to the URL built in at compile time. Any other value, even a single
// space, is used as it is, with no trimming or check.
TEST(ReleaseInfoUrlTest, TheVariableReplacesTheBuiltInUrlWhenSetAndNotEmpty) {
  EXPECT_EQ(kBuiltInReleaseInfoUrl, ZYR_RELEASE_INFO_URL);
  EXPECT_TRUE(kBuiltInReleaseInfoUrl.starts_with("https://"));
  EXPECT_TRUE(kBuiltInReleaseInfoUrl.ends_with("/release-info.json"));
  EXPECT_EQ(release_info_url(std::nullopt), ZYR_RELEASE_INFO_URL);
  EXPECT_EQ(release_info_url(std::string()), ZYR_RELEASE_INFO_URL);
  EXPECT_EQ(release_info_url(std::string("http://127.0.0.1:9/r.json")), "http://127.0.0.1:9/r.json");
  EXPECT_EQ(release_info_url(std::string(" ")), " ");
}

class UpdateCheckTest : public testing_support::ClientTest {
 protected:
  // Each call makes a new client.
  net::HttpClient http() {
    auto made = net::HttpClient::create();
    EXPECT_TRUE(made);
    return *made;
  }
  std::string url() const { return server_->url() + kPath; }
  // The log lines of one check of `current` against the server.
  std::vector<std::string> check(std::string current,
                                 std::chrono::milliseconds timeout = kUpdateCheckTimeout) {
    const ::zyr::testing::CapturedLog log;
    run(check_for_update(std::move(current), http(), url(), timeout));
    return log.lines_of(kUpdateTarget);
  }
  // Replaces the server's script with this one answer before checking.
  std::vector<std::string> check_answer(FakeAnswer answer, std::string current) {
    script({std::move(answer)});
    return check(std::move(current));
  }
};

struct OutcomeCase {
  std::string name;
  std::string current;
  int status;
  std::string body;
  std::string line;
};

// Only a strictly newer remote version logs "Update available". A pre-release sorts before its
// release, numeric pre-release parts compare by value (beta.2 < beta.10), and build metadata also
// orders the versions: no build comes first, then build.1 before build.2. The local version is
// parsed before the remote one, a non-2xx status is reported with its reason phrase, and a 3xx is
// not followed. The deep-nesting error at column 138 lies 127 brackets past the 11-character
// `{"skipped":` prefix, long before the 100000 brackets end.
TEST_F(UpdateCheckTest, EachOutcomeLogsItsOneLine) {
  start_server();
  const std::vector<OutcomeCase> cases = {
      {"newer", "0.6.1", 200, R"({"version":"0.7.0"})", "INFO Update available: v0.7.0 (current: v0.6.1)"},
      {"equal", "0.6.1", 200, R"({"version":"0.6.1"})", "INFO Agent is up-to-date (v0.6.1)"},
      {"older", "0.6.1", 200, R"({"version":"0.6.0"})", "INFO Agent is up-to-date (v0.6.1)"},
      {"major by number", "9.0.0", 200, R"({"version":"10.0.0"})",
       "INFO Update available: v10.0.0 (current: v9.0.0)"},
      {"release after its pre-release", "0.6.1-beta.1", 200, R"({"version":"0.6.1"})",
       "INFO Update available: v0.6.1 (current: v0.6.1-beta.1)"},
      {"pre-release before its release", "0.6.1", 200, R"({"version":"0.6.1-rc.1"})",
       "INFO Agent is up-to-date (v0.6.1)"},
      {"pre-release numbers by value", "0.6.1-beta.2", 200, R"({"version":"0.6.1-beta.10"})",
       "INFO Update available: v0.6.1-beta.10 (current: v0.6.1-beta.2)"},
      {"build metadata breaks the tie", "0.6.1+build.1", 200, R"({"version":"0.6.1+build.2"})",
       "INFO Update available: v0.6.1+build.2 (current: v0.6.1+build.1)"},
      {"same build", "0.6.1+build.1", 200, R"({"version":"0.6.1+build.1"})",
       "INFO Agent is up-to-date (v0.6.1+build.1)"},
      {"no build sorts first", "0.6.1", 200, R"({"version":"0.6.1+1"})",
       "INFO Update available: v0.6.1+1 (current: v0.6.1)"},
      {"build against no build", "0.6.1+1", 200, R"({"version":"0.6.1"})",
       "INFO Agent is up-to-date (v0.6.1+1)"},
      {"array form", "0.6.1", 200, R"(["0.7.0",null,null,null])",
       "INFO Update available: v0.7.0 (current: v0.6.1)"},
      {"any 2xx", "0.6.1", 203, R"({"version":"0.7.0","release_notes":"fixes"})",
       "INFO Update available: v0.7.0 (current: v0.6.1)"},
      {"remote with a v", "0.6.1", 200, R"({"version":"v0.7.0"})",
       R"(WARN Failed to parse remote version 'v0.7.0': unexpected character "v" while parsing major version number)"},
      {"remote missing a part", "0.6.1", 200, R"({"version":"0.7"})",
       "WARN Failed to parse remote version '0.7': unexpected end of input while parsing patch version "
       "number"},
      {"remote empty", "0.6.1", 200, R"({"version":""})",
       "WARN Failed to parse remote version '': empty string, expected a semantic version"},
      {"local with a v", "v0.6.1", 200, R"({"version":"0.7.0"})",
       R"(WARN Failed to parse local version 'v0.6.1': unexpected character "v" while parsing major version number)"},
      {"local checked before remote", "0.6", 200, R"({"version":"x"})",
       "WARN Failed to parse local version '0.6': unexpected end of input while parsing patch version "
       "number"},
      {"missing version", "0.6.1", 200, R"({"download_url":"https://x/a.tgz"})",
       "WARN Update check failed (invalid response): missing field `version` at line 1 column 34"},
      {"version of the wrong type", "0.6.1", 200, R"({"version":1})",
       "WARN Update check failed (invalid response): invalid type: integer `1`, expected a string at line 1 "
       "column 12"},
      {"not JSON", "0.6.1", 200, "<html>release</html>",
       "WARN Update check failed (invalid response): expected value at line 1 column 1"},
      {"empty body", "0.6.1", 200, "",
       "WARN Update check failed (invalid response): EOF while parsing a value at line 1 column 0"},
      {"nested too deep", "0.6.1", 200, R"({"skipped":)" + std::string(100000, '['),
       "WARN Update check failed (invalid response): recursion limit exceeded at line 1 column 138"},
      {"not found", "0.6.1", 404, R"({"version":"9.9.9"})",
       "WARN Update check failed: server returned 404 Not Found"},
      {"server error", "0.6.1", 500, "",
       "WARN Update check failed: server returned 500 Internal Server Error"},
      {"redirect is not followed", "0.6.1", 301, "",
       "WARN Update check failed: server returned 301 Moved Permanently"},
      {"any 2xx, even one without a phrase", "0.6.1", 299, R"({"version":"0.7.0"})",
       "INFO Update available: v0.7.0 (current: v0.6.1)"},
      {"status without phrase", "0.6.1", 599, "",
       "WARN Update check failed: server returned 599 <unknown status code>"},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must produce exactly one log line.
    EXPECT_EQ(check_answer(json_answer("GET", kPath, c.body, c.status), c.current),
              std::vector<std::string>{c.line});
  }
}

// The check sends no API key, no Content-Length header and no body.
TEST_F(UpdateCheckTest, TheRequestIsAPlainGetWithoutKeyOrBody) {
  start_server();
  script({json_answer("GET", kPath, R"({"version":"0.6.1"})")});
  check("0.6.1");
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, kPath);
  EXPECT_EQ(seen[0].header_count("X-API-Key"), 0u);
  EXPECT_EQ(seen[0].header_count("Content-Length"), 0u);
  EXPECT_EQ(seen[0].body, "");
}

// Nothing listens on `closed_port`, so the refusal is reported with the host and port.
TEST_F(UpdateCheckTest, NoConnectionIsANetworkError) {
  const std::uint16_t port = closed_port();
  const ::zyr::testing::CapturedLog log;
  run(check_for_update("0.6.1", http(), "http://127.0.0.1:" + std::to_string(port) + kPath));
  EXPECT_EQ(
      log.lines_of(kUpdateTarget),
      std::vector<std::string>{"WARN Update check failed (network error): connection failed: 127.0.0.1:" +
                               std::to_string(port) + ": Connection refused"});
}

// An unsupported scheme counts as a network error. Only the "invalid URL" prefix is pinned, not
// the rest of the message.
TEST_F(UpdateCheckTest, AnUnusableUrlIsANetworkError) {
  const ::zyr::testing::CapturedLog log;
  run(check_for_update("0.6.1", http(), "ftp://127.0.0.1/release-info.json"));
  const auto lines = log.lines_of(kUpdateTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("WARN Update check failed (network error): invalid URL: ")) << lines[0];
}

// The head would arrive after an hour, so the 200 ms limit must end the check while it waits for
// the response head.
TEST_F(UpdateCheckTest, AServerThatNeverAnswersEndsTheCheckAtItsLimit) {
  start_server();
  FakeAnswer silent;
  silent.delay_before_head = 3600s;
  script({silent});
  EXPECT_EQ(check("0.6.1", 200ms),
            std::vector<std::string>{
                "WARN Update check failed (network error): request timed out: the deadline passed"});
}

// With a stalled body, headers arrive but the body never completes. That is classed as an invalid
// response, while a connection closed without an answer is a network error.
TEST_F(UpdateCheckTest, AStalledBodyIsAnInvalidResponseAndACutConnectionANetworkError) {
  start_server();
  FakeAnswer stall = json_answer("GET", kPath, R"({"version":"0.7.0"})");
  stall.stall_body = true;
  script({stall});
  EXPECT_EQ(check("0.6.1", 300ms),
            std::vector<std::string>{"WARN Update check failed (invalid response): timed out reading the "
                                     "response body: the deadline passed"});

  FakeAnswer cut;
  cut.close = true;
  script({cut});
  const auto lines = check("0.6.1");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("WARN Update check failed (network error): receiving the response failed"))
      << lines[0];
}

// Inside the scope, SSL_CERT_FILE names the fake server's own CA. After the scope, it names an
// unrelated CA, so the second handshake fails and only the first check reaches the server.
TEST_F(UpdateCheckTest, WorksOverTlsWithATrustedServerOnly) {
  start_server({.tls = true});
  script({json_answer("GET", kPath, R"({"version":"0.7.0"})")});
  {
    ::zyr::testing::ScopedEnvironment trust("SSL_CERT_FILE", server_->ca_file().string());
    EXPECT_EQ(check("0.6.1"), std::vector<std::string>{"INFO Update available: v0.7.0 (current: v0.6.1)"});
  }
  ::zyr::testing::TempDir other;
  auto other_ca = ::zyr::testing::make_test_certificates(other.path(), "DNS:localhost");
  ASSERT_TRUE(other_ca) << other_ca.error();
  ::zyr::testing::ScopedEnvironment distrust("SSL_CERT_FILE", other_ca->ca.string());
  const auto lines = check("0.6.1");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("WARN Update check failed (network error): TLS handshake failed: "))
      << lines[0];
  EXPECT_EQ(requests().size(), 1u) << "the untrusted handshake sends no request";
}

// Turns a handle's wait into a Task so that run() can block on the spawned task.
runtime::Task<void> wait_for(runtime::TaskHandle task) {
  co_await task.wait();
}

// The start-up task makes a single request, logs one line and finishes on its own.
TEST_F(UpdateCheckTest, TheStartUpTaskChecksOnceAndEnds) {
  start_server();
  script({json_answer("GET", kPath, R"({"version":"0.6.1"})")});
  const ::zyr::testing::CapturedLog log;
  const runtime::TaskHandle task =
      runtime::spawn(runtime_.executor(), run_startup_update_check("0.6.1", http(), url()));
  run(wait_for(task));
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(log.lines_of(kUpdateTarget), std::vector<std::string>{"INFO Agent is up-to-date (v0.6.1)"});
  EXPECT_EQ(requests().size(), 1u);
}

// The periodic task on a fake clock: time moves only by the task's own waits,
// and the third wait parks the task until it is aborted.
TEST_F(UpdateCheckTest, ThePeriodicTaskChecksFirstOnePeriodAfterItsStartThenEveryPeriod) {
  start_server();
  script({json_answer("GET", kPath, R"({"version":"0.7.0"})", 503)});
  auto clock = ::zyr::testing::FakeClock::make();
  const auto start = clock->steady_now();
  // Requests the server had seen when each wait began.
  std::vector<std::size_t> seen_at_wait;
  std::mutex seen_mutex;
  // Records how many requests the server had seen as each wait begins. 99 marks a failed lookup,
  // so it can never match the expected counts.
  clock->on_sleep([&](std::size_t) {
    const auto seen = server_->requests();
    std::lock_guard lock(seen_mutex);
    seen_at_wait.push_back(seen ? seen->size() : 99);
  });
  clock->park_from(3);
  const ::zyr::testing::CapturedLog log;
  const runtime::TaskHandle task =
      runtime::spawn(runtime_.executor(), run_periodic_update_check(http(), "0.6.1", 1h, url(), clock));
  auto two = server_->requests(2, 30s);
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  // The third wait has begun once the second check is logged.
  for (int i = 0; i < 3000 && clock->sleeps().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  // The parked task never ends by itself, so it is aborted and then awaited, and its effects are
  // complete before the checks.
  task.abort();
  run(wait_for(task));

  // The first wait ends one period after the start, so no check runs at start-up. The seen counts
  // 0, 1, 2 show that each check falls between two waits.
  EXPECT_EQ(clock->sleeps(), (std::vector<SteadyTime>{start + 1h, start + 2h, start + 3h}));
  {
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(seen_at_wait, (std::vector<std::size_t>{0, 1, 2}));
  }
  // A failed check ends only that check: the next tick checks again.
  EXPECT_EQ(log.lines_of(kUpdateTarget),
            (std::vector<std::string>{"WARN Update check failed: server returned 503 Service Unavailable",
                                      "WARN Update check failed: server returned 503 Service Unavailable"}));
  EXPECT_EQ(requests().size(), 2u);
}

}  // namespace
}  // namespace zyr::dashboard
