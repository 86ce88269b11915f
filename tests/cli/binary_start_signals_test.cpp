// `start` signalled while it is still starting: the real binary, held at each
// step of its start-up (a store call held by the fault library, a dashboard
// that does not answer the registration), ends as a graceful stop does. SIGINT
// comes to a process that inherited it ignored, as a script's background job
// does; SIGTERM to one that inherited the default action.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_injection.hpp"
#include "log_assertions.hpp"
#include "peers/fake_dashboard.hpp"
#include "running_agent.hpp"
#include "support/conditions.hpp"
#include "support/temp_dir.hpp"

namespace zyr::cli::testing {
namespace {

namespace fs = std::filesystem;
using zyr::testing::FakeAnswer;
using zyr::testing::FakeDashboard;
using zyr::testing::wait_until;

constexpr const char* kStoredIdentity = "agent_id = \"a7\"\nagent_key = \"stored-key\"\n";

struct SignalCase {
  const char* name;
  int number;
  std::string received_line;
  std::vector<std::string> wrapper;  // how the agent is started
};

const std::vector<SignalCase>& signal_cases() {
  static const std::vector<SignalCase> cases = {
      {"SIGINT inherited ignored",
       SIGINT,
       "Received SIGINT (Ctrl+C), initiating graceful shutdown",
       {"/bin/sh", "-c", "trap '' INT; exec \"$@\"", "sh"}},
      {"SIGTERM", SIGTERM, "Received SIGTERM, initiating graceful shutdown", {}},
  };
  return cases;
}

class StartSignals : public ::testing::Test {
 public:
  fs::path home() const { return temp_ / "home"; }
  fs::path data_dir() const { return home() / ".local" / "share" / "zyr-agent"; }
  fs::path pid_file() const { return data_dir() / "zyr-agent.pid"; }
  fs::path gate() const { return temp_ / "gate"; }

 protected:
  void SetUp() override {
    auto started = FakeDashboard::start();
    ASSERT_TRUE(started) << started.error();
    dashboard_ = std::move(*started);
  }

  void write_config(const std::string& extra) const {
    const fs::path file = home() / ".config" / "zyr-agent" / "config.toml";
    fs::create_directories(file.parent_path());
    zyr::testing::write_file(file, "dashboard_url = \"" + dashboard_->url() +
                                       "\"\napi_key = \"zyrpk_0123456789abcdef\"\napp_version = \"0.6.1\"\n"
                                       "bandwidth_limit_mbps = 100\nlog_level = \"info\"\n" +
                                       kReceiverOff + extra);
  }

  // The agent's environment, with the fault library holding the first call
  // `rule` names on a path under `watched` until the gate opens.
  std::vector<std::string> env(const std::string& watched, const std::string& rule) const {
    std::vector<std::string> entries = agent_environment(home());
    entries.push_back("NO_COLOR=1");
    if (rule.empty()) return entries;
    return with_entries(entries, fault_environment({watched}, rule, temp_ / "trace", gate()));
  }

  zyr::testing::TempDir temp_;
  std::unique_ptr<FakeDashboard> dashboard_;
};

// One moment of start-up: how the agent is held there, and what its shutdown
// then has to stop.
struct Moment {
  const char* test_name;
  std::function<std::string(const StartSignals&)> watched;
  std::string rule;        // fault-library rule; empty: the dashboard holds the registration
  bool releases_the_step;  // the held call goes on once the signal was taken
  bool queue_started;      // the transfer queue and its cron task were running
  bool pid_file_written;
};

void PrintTo(const Moment& moment, std::ostream* out) {
  *out << moment.test_name;
}

// The five logged steps for an agent whose queue ran with nothing in it and
// none of whose dashboard tasks had started.
std::vector<std::string> idle_queue_steps() {
  return {"zyr_agent_cli: Step 1: Initiating graceful shutdown",
          "zyr_agent::core::queue: Initiating graceful shutdown",
          "zyr_agent_cli: Step 2: Stopping background tasks",
          "zyr_agent_cli: Step 3: Transfer status before shutdown wait:",
          "zyr_agent_cli:   - Running: 0 (will wait for completion)",
          "zyr_agent_cli: Step 4: Waiting for running transfers to complete (timeout: 60s)",
          "zyr_agent_cli: Step 5: Final transfer status after shutdown wait:",
          "zyr_agent_cli: All running transfers completed before shutdown timeout"};
}

const std::vector<Moment>& moments() {
  static const std::vector<Moment> cases = {
      {"CreatingTheDataFolder", [](const StartSignals& t) { return (t.home() / ".local").string(); },
       "mkdir:1:PAUSE", false, false, false},
      {"OpeningTheStore", [](const StartSignals& t) { return (t.data_dir() / "agent.db").string() + "$"; },
       "open:1:PAUSE", false, false, false},
      {"MigratingTheStore", [](const StartSignals& t) { return (t.data_dir() / "agent.db").string(); },
       "fdatasync:1:PAUSE", false, false, false},
      {"RegisteringWithASilentDashboard", [](const StartSignals&) { return std::string(); }, "", false, true,
       false},
      // A new PID file is linked in under its own name, once complete.
      {"WritingThePidFile", [](const StartSignals& t) { return t.pid_file().string() + "$"; }, "link:1:PAUSE",
       true, true, true},
  };
  return cases;
}

class StartSignalsAt : public StartSignals, public ::testing::WithParamInterface<Moment> {};

TEST_P(StartSignalsAt, TheSignalEndsStartUpThereAsAGracefulStopDoes) {
  const Moment& moment = GetParam();
  const bool registers = moment.rule.empty();
  for (const SignalCase& signal : signal_cases()) {
    SCOPED_TRACE(signal.name);
    write_config(registers ? "" : kStoredIdentity);
    fs::remove_all(data_dir());
    for (const char* mark : {".reached", ".open"}) fs::remove(gate().string() + mark);
    FakeAnswer silent;
    silent.method = "POST";
    silent.path = "/api/agents/register";
    silent.delay_before_head = std::chrono::hours(1);
    ASSERT_TRUE(dashboard_->reset());
    ASSERT_TRUE(dashboard_->script({silent}));

    RunningAgent agent({"start"}, env(moment.watched(*this), moment.rule), temp_.path(), signal.wrapper);
    if (registers) {
      const auto seen = dashboard_->requests(1, std::chrono::seconds(30));
      ASSERT_TRUE(seen && !seen->empty()) << agent.out() << agent.err();
    } else {
      ASSERT_TRUE(wait_until([&] { return fs::exists(gate().string() + ".reached"); }))
          << agent.out() << agent.err();
    }
    agent.send_signal(signal.number);
    ASSERT_TRUE(agent.wait_for_out(signal.received_line)) << agent.out() << agent.err();
    if (moment.releases_the_step) zyr::testing::write_file(gate().string() + ".open", "");

    const auto status = agent.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "still running after the signal: " << agent.out();
    EXPECT_EQ(*status, 0) << agent.out() << agent.err();
    EXPECT_EQ(agent.err(), "");
    const std::string out = agent.out();
    std::vector<std::string> lines = {"zyr_agent_cli: " + signal.received_line};
    if (moment.queue_started) {
      const auto steps = idle_queue_steps();
      lines.insert(lines.end(), steps.begin(), steps.end());
    }
    if (moment.pid_file_written) lines.push_back("zyr_agent_cli: Removed PID file " + pid_file().string());
    EXPECT_TRUE(contains_in_order(out, lines));
    EXPECT_TRUE(out.ends_with("\nAgent stopped.\n")) << out;
    EXPECT_FALSE(fs::exists(pid_file()));
    // Start-up ended where the signal found it: no task of the running agent
    // started, and the registration was not waited out.
    std::vector<std::string> absent = {"Press Ctrl+C to stop.", "Agent receiver started",
                                       "Stopping heartbeat task", "Registration failed"};
    if (!moment.queue_started) absent.push_back("Step 1:");
    for (const std::string& text : absent)
      EXPECT_EQ(out.find(text), std::string::npos) << text << " in:\n" << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Moments, StartSignalsAt, ::testing::ValuesIn(moments()),
                         [](const ::testing::TestParamInfo<Moment>& info) { return info.param.test_name; });

}  // namespace
}  // namespace zyr::cli::testing
