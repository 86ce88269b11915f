// `start` signalled while it is still starting: the real binary, held at each
// step of its start-up (a store call held by the fault library, a dashboard
// that does not answer the registration), ends as a graceful stop does; and
// signalled again, at any moment of its shutdown, it still ends as one. SIGINT
// comes to a process that inherited it ignored, as a script's background job
// does; SIGTERM to one that inherited the default action.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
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

  // The end of a graceful stop: status 0, nothing on standard error, "Agent
  // stopped." last, no PID file left. Returns the output.
  std::string expect_graceful_end(RunningAgent& agent) const {
    const auto status = agent.wait_exit(std::chrono::seconds(30));
    EXPECT_TRUE(status.has_value()) << "still running after the signals: " << agent.out();
    EXPECT_EQ(status, std::optional<int>(0)) << agent.out() << agent.err();
    EXPECT_EQ(agent.err(), "");
    const std::string out = agent.out();
    EXPECT_TRUE(out.ends_with("\nAgent stopped.\n")) << out;
    EXPECT_FALSE(fs::exists(pid_file()));
    return out;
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

class StartSignalsAt : public StartSignals, public ::testing::WithParamInterface<Moment> {
 protected:
  // The agent started with a fresh data folder and held at `moment`, once it
  // is held there.
  std::unique_ptr<RunningAgent> start_held_at(const Moment& moment, const SignalCase& signal) {
    const bool registers = moment.rule.empty();
    write_config(registers ? "" : kStoredIdentity);
    fs::remove_all(data_dir());
    for (const char* mark : {".reached", ".open"}) fs::remove(gate().string() + mark);
    FakeAnswer silent;
    silent.method = "POST";
    silent.path = "/api/agents/register";
    silent.delay_before_head = std::chrono::hours(1);
    EXPECT_TRUE(dashboard_->reset());
    EXPECT_TRUE(dashboard_->script({silent}));

    const std::vector<std::string> environment = env(moment.watched(*this), moment.rule);
    // write_config adds kReceiverOff.
    auto agent = std::make_unique<RunningAgent>(std::vector<std::string>{"start"}, environment, temp_.path(),
                                                signal.wrapper);
    if (registers) {
      const auto seen = dashboard_->requests(1, std::chrono::seconds(30));
      EXPECT_TRUE(seen && !seen->empty()) << agent->out() << agent->err();
    } else {
      EXPECT_TRUE(wait_until([&] { return fs::exists(gate().string() + ".reached"); }))
          << agent->out() << agent->err();
    }
    return agent;
  }
};

TEST_P(StartSignalsAt, TheSignalEndsStartUpThereAsAGracefulStopDoes) {
  const Moment& moment = GetParam();
  for (const SignalCase& signal : signal_cases()) {
    SCOPED_TRACE(signal.name);
    const auto agent = start_held_at(moment, signal);
    if (HasFailure()) return;
    agent->send_signal(signal.number);
    ASSERT_TRUE(agent->wait_for_out(signal.received_line)) << agent->out() << agent->err();
    if (moment.releases_the_step) zyr::testing::write_file(gate().string() + ".open", "");

    const std::string out = expect_graceful_end(*agent);
    std::vector<std::string> lines = {"zyr_agent_cli: " + signal.received_line};
    if (moment.queue_started) {
      const auto steps = idle_queue_steps();
      lines.insert(lines.end(), steps.begin(), steps.end());
    }
    if (moment.pid_file_written) lines.push_back("zyr_agent_cli: Removed PID file " + pid_file().string());
    EXPECT_TRUE(contains_in_order(out, lines));
    // Start-up ended where the signal found it: no task of the running agent
    // started, and the registration was not waited out.
    std::vector<std::string> absent = {"Press Ctrl+C to stop.", "Agent receiver started",
                                       "Stopping heartbeat task", "Registration failed"};
    if (!moment.queue_started) absent.push_back("Step 1:");
    for (const std::string& text : absent)
      EXPECT_EQ(out.find(text), std::string::npos) << text << " in:\n" << out;
  }
}

// A second signal while start-up's shutdown waits on the held step: the
// operator wants out now. A step held on the pool is never given back; one
// held on the agent's own thread (the PID file's rename) goes on after the
// second signal, as start-up cannot end before it.
TEST_P(StartSignalsAt, ASecondSignalEndsTheEarlyShutdownAtOnceWithAGracefulStatus) {
  const Moment& moment = GetParam();
  for (const SignalCase& signal : signal_cases()) {
    SCOPED_TRACE(signal.name);
    const auto agent = start_held_at(moment, signal);
    if (HasFailure()) return;
    agent->send_signal(signal.number);
    ASSERT_TRUE(agent->wait_for_out(signal.received_line)) << agent->out() << agent->err();
    agent->send_signal(signal.number);
    if (moment.releases_the_step) zyr::testing::write_file(gate().string() + ".open", "");
    expect_graceful_end(*agent);
  }
}

INSTANTIATE_TEST_SUITE_P(Moments, StartSignalsAt, ::testing::ValuesIn(moments()),
                         [](const ::testing::TestParamInfo<Moment>& info) { return info.param.test_name; });

// A signal after the first, sent once `after` is in the agent's output (empty:
// at once); with `until_exit`, sent again and again until the process ended.
struct LaterSignal {
  std::string after;
  bool until_exit = false;
};

struct Repetition {
  const char* test_name;
  std::vector<LaterSignal> later;
};

void PrintTo(const Repetition& repetition, std::ostream* out) {
  *out << repetition.test_name;
}

// The moments after the first signal, each found by the line the agent logs
// there: its shutdown's steps, its last line, and every moment in between.
const std::vector<Repetition>& repetitions() {
  static const std::vector<Repetition> cases = {
      {"AtOnce", {{""}}},
      {"AsTheShutdownIsLogged", {{"initiating graceful shutdown"}}},
      {"BeforeTheTransferWait", {{"Step 3:"}}},
      {"AfterTheTransferWait", {{"Step 5:"}}},
      {"AfterThePidFileIsRemoved", {{"Removed PID file"}}},
      {"AfterTheLastLine", {{"Agent stopped."}}},
      {"ThreeDuringTheSteps", {{"Step 1:"}, {"Step 4:"}}},
      {"ThirdAfterTheLastLine", {{"Step 2:"}, {"Agent stopped."}}},
      {"OneAfterAnotherUntilTheEnd", {{"", true}}},
      {"OneAfterAnotherFromTheLastLine", {{"Agent stopped.", true}}},
  };
  return cases;
}

class StartSignalledAgain : public StartSignals, public ::testing::WithParamInterface<Repetition> {};

// Polls more often than RunningAgent::wait_for_out, so that the signal comes
// close after the line; a bound against a hung agent, not a timing assertion.
bool wait_closely_for_out(RunningAgent& agent, const std::string& needle) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (agent.out().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

TEST_P(StartSignalledAgain, TheRunningAgentStillStopsGracefully) {
  for (const SignalCase& signal : signal_cases()) {
    SCOPED_TRACE(signal.name);
    write_config(kStoredIdentity);
    fs::remove_all(data_dir());
    ASSERT_TRUE(dashboard_->reset());
    ASSERT_TRUE(dashboard_->script({zyr::testing::json_answer("POST", "/api/agents/heartbeat", "{}")}));

    // write_config adds kReceiverOff.
    RunningAgent agent({"start"}, env("", ""), temp_.path(), signal.wrapper);
    ASSERT_TRUE(agent.wait_for_out("Press Ctrl+C to stop.")) << agent.out() << agent.err();
    agent.send_signal(signal.number);
    for (const LaterSignal& later : GetParam().later) {
      ASSERT_TRUE(later.after.empty() || wait_closely_for_out(agent, later.after)) << agent.out();
      agent.send_signal(signal.number);
      // A short pause spreads the signals over the end; any gap must do.
      while (later.until_exit && !agent.wait_exit(std::chrono::milliseconds(0))) {
        agent.send_signal(signal.number);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    }

    const std::string out = expect_graceful_end(agent);
    EXPECT_TRUE(contains_in_order(out, {"zyr_agent_cli: " + signal.received_line,
                                        "zyr_agent_cli: Step 5: Final transfer status after shutdown wait:",
                                        "zyr_agent_cli: Removed PID file " + pid_file().string()}));
  }
}

INSTANTIATE_TEST_SUITE_P(Repetitions, StartSignalledAgain, ::testing::ValuesIn(repetitions()),
                         [](const ::testing::TestParamInfo<Repetition>& info) {
                           return info.param.test_name;
                         });

}  // namespace
}  // namespace zyr::cli::testing
