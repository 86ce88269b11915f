#pragma once
// Shared by the dashboard client's tests: a log capture, and a fixture with a
// runtime, a fake dashboard and clients whose retry pauses are recorded
// instead of waited for.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dashboard/client.hpp"
#include "peers/fake_dashboard.hpp"
#include "support/captured_log.hpp"
#include "support/fake_clock.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::dashboard::testing_support {

// Every event of the client's target while it lives.
class LogCapture final {
 public:
  // The client's events as "LEVEL message".
  std::vector<std::string> lines() const { return captured_.lines_of(kClientLogTarget); }
  // The messages of the client's events at `level` ("WARN", "DEBUG", ...).
  std::vector<std::string> messages(std::string_view level) const {
    std::vector<std::string> found;
    const std::string prefix = std::string(level) + " ";
    for (const auto& line : lines()) {
      if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
    }
    return found;
  }

 private:
  ::zyr::testing::CapturedLog captured_;
};

// A log capture for a fixture whose runtime may still log while the fixture
// is torn down: as a base class listed before ClientTest it is made before
// the runtime and outlives it.
struct CapturedLogFirst {
  ::zyr::testing::CapturedLog log_;
};

class ClientTest : public ::testing::Test {
 protected:
  void start_server(::zyr::testing::FakeDashboardOptions options = {}) {
    auto started = ::zyr::testing::FakeDashboard::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }

  void script(std::vector<::zyr::testing::FakeAnswer> answers) {
    auto done = server_->script(std::move(answers));
    ASSERT_TRUE(done) << done.error();
  }

  std::vector<::zyr::testing::RecordedRequest> requests() const {
    auto list = server_->requests();
    EXPECT_TRUE(list) << list.error();
    return list ? *list : std::vector<::zyr::testing::RecordedRequest>{};
  }

  // An enabled client with the key "zyrpk_testkey123" for `base_url` (the
  // fake's URL when empty), agent id "agent-1", recording its pauses.
  DashboardClient client(std::string base_url = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    DashboardClientConfig config;
    config.base_url = base_url.empty() ? server_->url() : base_url;
    config.api_key = kKey;
    config.client_enabled = true;
    return client_with(config, timeout);
  }

  DashboardClient client_with(DashboardClientConfig config,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    DashboardClientSeams seams;
    seams.clock = clock_;
    seams.request_timeout = timeout;
    auto made = DashboardClient::create(std::move(config), std::move(seams));
    EXPECT_TRUE(made) << made.error();
    return std::move(*made).with_agent_id("agent-1");
  }

  std::vector<std::chrono::milliseconds> pauses() const {
    std::vector<std::chrono::milliseconds> delays;
    for (const auto length : clock_->sleep_lengths())
      delays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(length));
    return delays;
  }

  template <typename T>
  T run(runtime::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  static constexpr const char* kKey = "zyrpk_testkey123";

  runtime::Runtime runtime_{2};
  std::unique_ptr<::zyr::testing::FakeDashboard> server_;
  std::shared_ptr<::zyr::testing::FakeClock> clock_ = ::zyr::testing::FakeClock::make();
};

}  // namespace zyr::dashboard::testing_support
