#pragma once
// Shared by the channel's tests: a runtime, the fake dashboard (plain or
// TLS, trusted through SSL_CERT_FILE), the channel's log lines, and a way to
// run the channel until the test has seen what it waits for.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/queue.hpp"
#include "peers/fake_dashboard.hpp"
#include "peers/ftp_fixture.hpp"
#include "support/captured_log.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "util/runtime/runtime.hpp"
#include "ws_client/channel.hpp"
#include "ws_client/ws_url.hpp"

namespace zyr::ws_client::testing {

using ::zyr::testing::FakeAnswer;
using ::zyr::testing::FakeDashboard;
using ::zyr::testing::FakeFrame;
using ::zyr::testing::FakeWebSocket;
using ::zyr::testing::json_answer;
using ::zyr::testing::RecordedRequest;

inline constexpr const char* kKey = "agent-key-1";

// An upgrade on the channel's path that sends `frames`, then `then`.
inline FakeAnswer upgrade_answer(std::vector<FakeFrame> frames,
                                 FakeWebSocket::Then then = FakeWebSocket::Then::Hold,
                                 std::optional<unsigned> times = std::nullopt) {
  FakeAnswer answer;
  answer.method = "GET";
  answer.path = "/api/ws/agent";
  answer.times = times;
  answer.websocket = FakeWebSocket{std::move(frames), then};
  return answer;
}

inline FakeFrame text_frame(std::string data) {
  FakeFrame frame;
  frame.data = std::move(data);
  return frame;
}

class ChannelTest : public ::testing::Test {
 protected:
  void start_server(bool tls = false) {
    auto started = FakeDashboard::start({.tls = tls});
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    if (tls) trust_.emplace("SSL_CERT_FILE", server_->ca_file().string());
  }

  void script(std::vector<FakeAnswer> answers) {
    auto done = server_->script(std::move(answers));
    ASSERT_TRUE(done) << done.error();
  }

  std::vector<RecordedRequest> requests(std::size_t at_least = 0) const {
    auto list = server_->requests(at_least, std::chrono::seconds(at_least == 0 ? 0 : 30));
    EXPECT_TRUE(list) << list.error();
    return list ? *list : std::vector<RecordedRequest>{};
  }

  std::string ws_url() const { return build_ws_url(server_->url(), std::nullopt).value(); }

  WsChannelOptions options() const {
    WsChannelOptions options;
    options.clock = clock_;
    return options;
  }

  // The channel's lines as "LEVEL message".
  std::vector<std::string> lines() const { return log_.lines_of(kLogTarget); }

  bool has_line(const std::string& line) const {
    for (const auto& seen : lines()) {
      if (seen == line) return true;
    }
    return false;
  }

  // Waits until a line starts with `prefix` (a bound against a hung channel,
  // not a timing assertion).
  bool wait_for_line(const std::string& prefix, std::chrono::seconds limit = std::chrono::seconds(30)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& seen : lines()) {
        if (seen.starts_with(prefix)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Starts the reconnection loop on `url` (the fake's channel URL when empty).
  void start_loop(WsChannelOptions channel_options, std::string url = {}, std::string dashboard_url = {}) {
    if (url.empty()) url = ws_url();
    if (dashboard_url.empty()) dashboard_url = server_->url();
    auto loop = run_reconnect_loop(url, dashboard_url, kKey, state_, queue_, std::move(channel_options));
    task_ = runtime::spawn(runtime_.executor(), std::move(loop));
  }

  // Sets the shutdown flag, aborts the task and waits until it has finished.
  void stop_loop() {
    queue_->initiate_shutdown();
    task_.abort();
    runtime_.block_on(task_.wait());
  }

  void TearDown() override {
    if (!task_.is_finished()) stop_loop();
  }

  std::unique_ptr<FakeDashboard> server_;
  std::optional<::zyr::testing::ScopedEnvironment> trust_;
  ::zyr::testing::CapturedLog log_;
  runtime::Runtime runtime_{2};
  std::shared_ptr<::zyr::testing::FakeClock> clock_ = ::zyr::testing::FakeClock::make();
  std::shared_ptr<core::TransferQueue> queue_ = core::new_transfer_queue();
  std::shared_ptr<WsClientState> state_ = std::make_shared<WsClientState>();
  runtime::TaskHandle task_;
  ::zyr::testing::TempDir temp_;
};

}  // namespace zyr::ws_client::testing
