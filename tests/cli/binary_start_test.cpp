// `start` end to end: the real binary against the fake dashboard, signalled
// the way an operator, systemd and `stop` do.

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/database.hpp"
#include "fault_injection.hpp"
#include "jobs/persistence.hpp"
#include "log_assertions.hpp"
#include "peers/fake_dashboard.hpp"
#include "process_runner.hpp"
#include "running_agent.hpp"
#include "support/conditions.hpp"
#include "support/fifo_writer.hpp"
#include "support/store_folder.hpp"
#include "support/temp_dir.hpp"

namespace zyr::cli::testing {
namespace {

namespace fs = std::filesystem;
using zyr::testing::FakeDashboard;
using zyr::testing::json_answer;
using zyr::testing::RecordedRequest;

// Written into every configuration as api_key; the register request is expected to carry it back
// in its body as customerIdentifier.
constexpr const char* kApiKey = "zyrpk_0123456789abcdef";
// Written as app_version; register and heartbeat bodies are expected to report exactly this string
// as their version.
constexpr const char* kVersion = "0.6.1";

// Gives the host name the agent should report, so that expected bodies can be built. One byte is
// held back from gethostname, so the zeroed last byte of the buffer still ends the string if a
// long name is cut without a terminator. On failure it gives an empty string, and expected bodies
// then carry an empty hostname.
std::string host_name() {
  std::array<char, HOST_NAME_MAX + 1> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
  return buffer.data();
}

// Builds the exact heartbeat body, fields in the order agentId, status, hostname, version. It is
// compared as a string, so any change in the agent's field order or spacing fails the tests.
// Nothing is escaped, so the ids and statuses passed in must need no JSON escaping.
std::string heartbeat_json(const std::string& agent_id, const std::string& status) {
  return R"({"agentId":")" + agent_id + R"(","status":")" + status + R"(","hostname":")" + host_name() +
         R"(","version":")" + kVersion + R"("})";
}

// Keeps only heartbeat requests, in the order recorded. This drops the register request and the
// job channel's attempts, which reach the same dashboard.
std::vector<RecordedRequest> heartbeats(const std::vector<RecordedRequest>& requests) {
  std::vector<RecordedRequest> found;
  for (const auto& request : requests) {
    if (request.path == "/api/agents/heartbeat") found.push_back(request);
  }
  return found;
}

// The shutdown's logged steps with nothing running and nothing queued.
std::vector<std::string> idle_shutdown_steps(const std::string& received_line) {
  // Matched with contains_in_order, so these lines must appear in this order, though other lines
  // may sit between them. The PID file entry stops at its prefix because the path differs from one
  // test to the next. The trailing newline on the last entry makes "Agent stopped." a whole line.
  return {"zyr_agent_cli: " + received_line,
          "zyr_agent_cli: Step 1: Initiating graceful shutdown",
          "zyr_agent::core::queue: Initiating graceful shutdown",
          "zyr_agent_cli: Step 2: Stopping background tasks",
          "zyr_agent_cli: Stopping heartbeat task",
          "zyr_agent_cli: Step 3: Transfer status before shutdown wait:",
          "zyr_agent_cli:   - Completed: 0",
          "zyr_agent_cli:   - Running: 0 (will wait for completion)",
          "zyr_agent_cli:   - Pending (queued/paused): 0 (will not start)",
          "zyr_agent_cli:   - Failed: 0",
          "zyr_agent_cli: Step 4: Waiting for running transfers to complete (timeout: 60s)",
          "zyr_agent_cli: Step 5: Final transfer status after shutdown wait:",
          "zyr_agent_cli:   - Completed: 0",
          "zyr_agent_cli:   - Still running: 0 (timed out)",
          "zyr_agent_cli:   - Pending (not started): 0",
          "zyr_agent_cli:   - Failed: 0",
          "zyr_agent_cli: All running transfers completed before shutdown timeout",
          "zyr_agent_cli: Removed PID file ",
          "Agent stopped.\n"};
}

// Each test gets a fresh temporary HOME, its own fake dashboard and an environment built from
// them.
class StartTest : public ::testing::Test {
 protected:
  // A fatal failure here stops the test before its body runs. env_ is filled only after the
  // dashboard has started.
  void SetUp() override {
    auto started = FakeDashboard::start();
    ASSERT_TRUE(started) << started.error();
    dashboard_ = std::move(*started);
    env_ = agent_environment(home());
    env_.push_back("NO_COLOR=1");
    // Shortens the heartbeat period to 100 ms, so several beats arrive within a few seconds of a
    // test.
    env_.push_back("ZYR_HEARTBEAT_PERIOD_MS_FOR_TESTING=100");
  }

  fs::path home() const { return temp_ / "home"; }
  fs::path config_file() const { return home() / ".config" / "zyr-agent" / "config.toml"; }
  // The store, agent.db, and the PID file live here. Removing this folder removes both.
  fs::path data_dir() const { return home() / ".local" / "share" / "zyr-agent"; }
  fs::path pid_file() const { return data_dir() / "zyr-agent.pid"; }

  // A valid configuration pointing at the fake dashboard, plus `extra` lines.
  void write_config(const std::string& extra = "") const {
    // The `extra` text comes after kReceiverOff, so it adds keys such as a stored agent_id and
    // agent_key to the same file.
    fs::create_directories(config_file().parent_path());
    zyr::testing::write_file(config_file(), "dashboard_url = \"" + dashboard_->url() + "\"\napi_key = \"" +
                                                kApiKey + "\"\napp_version = \"" + kVersion +
                                                "\"\nbandwidth_limit_mbps = 100\nlog_level = \"info\"\n" +
                                                kReceiverOff + extra);
  }

  // write_config adds kReceiverOff.
  std::unique_ptr<RunningAgent> start_agent(const std::vector<std::string>& args = {"start"}) const {
    // Uses env_ as it stands at this call, so tests that add entries to env_ do so before starting
    // the agent.
    return std::make_unique<RunningAgent>(args, env_, temp_.path());
  }

  std::vector<RecordedRequest> requests(std::size_t at_least = 0) const {
    // With at_least 0, this takes what has been recorded so far without waiting. Otherwise it
    // waits up to 30 s for that many requests. A failed fetch is recorded as a failure and yields
    // an empty list, so the callers' size checks fail instead of reading past the end.
    auto got = dashboard_->requests(at_least, std::chrono::seconds(at_least == 0 ? 0 : 30));
    EXPECT_TRUE(got) << got.error();
    return got ? *got : std::vector<RecordedRequest>{};
  }

  void script_heartbeat_ok() const {
    // The answer is an empty JSON object. A failed ASSERT returns only from this helper, so the
    // test goes on with the failure recorded.
    auto scripted = dashboard_->script({json_answer("POST", "/api/agents/heartbeat", "{}")}, true);
    ASSERT_TRUE(scripted) << scripted.error();
  }

  zyr::testing::TempDir temp_;
  std::unique_ptr<FakeDashboard> dashboard_;
  std::vector<std::string> env_;
};

TEST_F(StartTest, WithoutConfigurationEndsAtOnceWithTheMissingKeyLine) {
  // No configuration, so no receiver either: start is refused before it would need kReceiverOff.
  const ProcessResult result = run_process({ZYR_AGENT_CLI_BINARY, "start"}, env_);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "Error: No API key configured. Run: ./zyr-agent-cli configure --api-key YOUR_KEY\n");
  EXPECT_EQ(result.out, "");
  // Refused before start-up creates the data folder, and before any request reaches the dashboard.
  EXPECT_FALSE(fs::exists(data_dir()));
  EXPECT_TRUE(requests().empty());
}

TEST_F(StartTest, RegistersSavesTheIdentityAndBeatsWithTheAgentKey) {
  write_config();
  ASSERT_TRUE(dashboard_->script(
      {json_answer("POST", "/api/agents/register",
                   R"({"success":true,"data":{"agent":{"id":"a1"},"apiKey":"k1"}})", 201)}));
  script_heartbeat_ok();
  auto agent = start_agent();
  ASSERT_TRUE(agent->wait_for_out("ZYR Agent started (agent_id=a1). Press Ctrl+C to stop.\n"))
      << agent->out() << agent->err();
  // The first register request, then two beats (the job channel's attempts
  // go to the same dashboard meanwhile).
  std::vector<RecordedRequest> seen;
  // Asks for one more request each round until two heartbeats are among them. Each round waits up
  // to 30 s, and the cap of 100 bounds the loop. For example, with register, beat, beat arriving
  // first, the first round (at_least 3) already ends it. Each job channel attempt in between costs
  // one more round.
  for (std::size_t at_least = 3; heartbeats(seen).size() < 2 && at_least < 100; ++at_least) {
    seen = requests(at_least);
  }
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/agents/register");
  // The customer key travels only in the register body. Beats carry the agent key that the
  // register answer returned (k1).
  EXPECT_EQ(seen[0].header_count("X-API-Key"), 0u);
  EXPECT_EQ(seen[0].body, std::string(R"({"customerIdentifier":")") + kApiKey + R"(","hostname":")" +
                              host_name() + R"(","os":"linux","version":")" + kVersion + R"("})");
  const auto first_beats = heartbeats(seen);
  ASSERT_GE(first_beats.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(first_beats[i].method, "POST");
    EXPECT_EQ(first_beats[i].header("X-API-Key"), "k1");
    EXPECT_EQ(first_beats[i].body, heartbeat_json("a1", "online"));
  }
  // Start-up rewrote the configuration with the identity from the register answer.
  const std::string saved = zyr::testing::read_file(config_file());
  EXPECT_THAT(saved, ::testing::HasSubstr("agent_key = \"k1\"\n"));
  EXPECT_THAT(saved, ::testing::HasSubstr("agent_id = \"a1\"\n"));
  // The PID file holds the decimal pid followed by one newline.
  EXPECT_EQ(zyr::testing::read_file(pid_file()), std::to_string(agent->pid()) + "\n");

  agent->send_signal(SIGINT);
  EXPECT_EQ(agent->wait_exit(), 0);
  EXPECT_TRUE(contains_in_order(
      agent->out(), {"zyr_agent_cli: Registering agent at " + dashboard_->url() + "/api/agents/register",
                     "zyr_agent_cli: Agent registered: agent_id=a1", "zyr_agent_cli: Wrote PID "}));
  const auto beats = heartbeats(requests());
  ASSERT_FALSE(beats.empty());
  // The last beat, sent during shutdown, reports offline with the same agent key.
  EXPECT_EQ(beats.back().body, heartbeat_json("a1", "offline"));
  EXPECT_EQ(beats.back().header("X-API-Key"), "k1");
}

// received_line is the text the agent logs when it takes that signal.
struct SignalCase {
  int number;
  std::string received_line;
};

class StartSignalTest : public StartTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(StartSignalTest, StoredIdentityIsReusedAndTheSignalShutsDownInFiveSteps) {
  // A stored identity, so start-up registers nothing; the check over all requests further down
  // confirms it.
  write_config("agent_key = \"stored-key\"\nagent_id = \"a7\"\n");
  script_heartbeat_ok();
  auto agent = start_agent();
  ASSERT_TRUE(agent->wait_for_out("ZYR Agent started (agent_id=a7). Press Ctrl+C to stop.\n"))
      << agent->out();
  // At least one request, a heartbeat, has arrived before the signal, so the heartbeat task ran
  // and its stop is logged.
  ASSERT_GE(requests(1).size(), 1u);
  ASSERT_TRUE(fs::exists(pid_file()));

  agent->send_signal(GetParam().number);
  EXPECT_EQ(agent->wait_exit(), 0) << agent->out() << agent->err();
  const std::string out = agent->out();
  EXPECT_TRUE(contains_in_order(out, {"zyr_agent_cli: Using existing agent_id: a7 (key stored)"}));
  EXPECT_TRUE(contains_in_order(out, idle_shutdown_steps(GetParam().received_line)));
  EXPECT_THAT(out, ::testing::EndsWith("Agent stopped.\n"));
  EXPECT_EQ(agent->err(), "");
  EXPECT_FALSE(fs::exists(pid_file()));

  const auto seen = requests();
  for (const auto& request : seen) EXPECT_NE(request.path, "/api/agents/register");
  const auto beats = heartbeats(seen);
  ASSERT_FALSE(beats.empty());
  EXPECT_EQ(beats.back().body, heartbeat_json("a7", "offline"));
  EXPECT_EQ(beats.back().header("X-API-Key"), "stored-key");
}

// Test names come out as Sigint or Sigterm.
INSTANTIATE_TEST_SUITE_P(
    Signals, StartSignalTest,
    ::testing::Values(SignalCase{SIGINT, "Received SIGINT (Ctrl+C), initiating graceful shutdown"},
                      SignalCase{SIGTERM, "Received SIGTERM, initiating graceful shutdown"}),
    [](const auto& info) { return info.param.number == SIGINT ? "Sigint" : "Sigterm"; });

TEST_F(StartTest, RefusedRegistrationRunsUnregisteredWithoutHeartbeats) {
  write_config();
  // A 409 answer. The agent still starts, unregistered, and the configuration gains no identity.
  ASSERT_TRUE(dashboard_->script({json_answer("POST", "/api/agents/register", "nope", 409)}));
  script_heartbeat_ok();
  auto agent = start_agent();
  ASSERT_TRUE(agent->wait_for_out("ZYR Agent started (unregistered). Press Ctrl+C to stop.\n"))
      << agent->out();
  // No heartbeat task exists: the shutdown would say it stops one.
  agent->send_signal(SIGINT);
  EXPECT_EQ(agent->wait_exit(), 0);
  const std::string out = agent->out();
  EXPECT_THAT(
      out, ::testing::HasSubstr(
               " WARN zyr_agent_cli: Registration failed (running without heartbeat): Registration failed: "
               "409 Conflict - nope\n"));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("Stopping heartbeat task")));
  EXPECT_THAT(out, ::testing::EndsWith("Agent stopped.\n"));
  const auto seen = requests();
  // Exactly one request, the register, even though heartbeats are scripted: nothing ever beats.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/agents/register");
  EXPECT_THAT(zyr::testing::read_file(config_file()), ::testing::Not(::testing::HasSubstr("agent_id")));
}

// Text from the dashboard reaches the log escaped: its line break and its
// terminal escape neither forge a line nor reach the operator's terminal.
TEST_F(StartTest, ARefusalBodyWithALineBreakAndAnEscapeIsLoggedOnOneLine) {
  write_config();
  ASSERT_TRUE(dashboard_->script(
      {json_answer("POST", "/api/agents/register",
                   "nope\r\n2026-01-01T00:00:00.000000Z  INFO zyr_agent_cli: forged\x1b[31m", 409)}));
  auto agent = start_agent();
  ASSERT_TRUE(agent->wait_for_out("ZYR Agent started (unregistered). Press Ctrl+C to stop.\n"))
      << agent->out();
  agent->send_signal(SIGINT);
  EXPECT_EQ(agent->wait_exit(), 0);
  const std::string out = agent->out();
  EXPECT_THAT(out, ::testing::HasSubstr(
                       " WARN zyr_agent_cli: Registration failed (running without heartbeat): Registration "
                       "failed: 409 Conflict - nope\\r\\n2026-01-01T00:00:00.000000Z  INFO zyr_agent_cli: "
                       "forged\\u{1b}[31m\n"));
  // No logged line begins with the forged text.
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("\n2026-01-01T00:00:00.000000Z")));
  // No raw CR or ESC byte appears anywhere in the output.
  EXPECT_EQ(out.find_first_of("\r\x1b"), std::string::npos);
}

TEST_F(StartTest, StopCommandShutsTheRunningAgentDown) {
  write_config("agent_key = \"stored-key\"\nagent_id = \"a7\"\n");
  script_heartbeat_ok();
  auto agent = start_agent();
  ASSERT_TRUE(agent->wait_for_out("Press Ctrl+C to stop.\n")) << agent->out();
  // Run with the same env_, so `stop` finds the same HOME and PID file. The expected shutdown
  // lines show it delivers SIGINT.
  const ProcessResult stop = run_process({ZYR_AGENT_CLI_BINARY, "stop"}, env_);
  EXPECT_EQ(stop.exit_status, 0) << stop.err;
  EXPECT_THAT(stop.out, ::testing::HasSubstr("Sending graceful shutdown signal to agent (PID " +
                                             std::to_string(agent->pid()) + ")...\n"));
  EXPECT_EQ(agent->wait_exit(), 0);
  EXPECT_TRUE(contains_in_order(
      agent->out(), idle_shutdown_steps("Received SIGINT (Ctrl+C), initiating graceful shutdown")));
  EXPECT_FALSE(fs::exists(pid_file()));
}

// How much the main thread of `pid` has run: its context switches (a thread
// that polls wakes up each time) and its CPU time in clock ticks (a thread that
// spins uses it up without switching). Absent when /proc cannot tell.
struct ThreadActivity {
  long switches = 0;
  long cpu_ticks = 0;
};

// On Linux, the main thread's task id equals the pid, so this task directory is that thread's. If
// the process has gone, the files cannot be read and the result is absent.
std::optional<ThreadActivity> main_thread_activity(pid_t pid) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
  ThreadActivity activity;
  int counters = 0;
  std::ifstream status(task + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
      // Both voluntary and involuntary switches are summed. std::stol skips the blanks after the
      // colon.
      activity.switches += std::stol(line.substr(line.find(':') + 1));
      // Both counter lines must be found; otherwise the result is absent.
      ++counters;
    }
  }
  // stat: the fields after the command's closing parenthesis, utime and stime
  // being the 12th and 13th of them.
  std::ifstream stat_file(task + "/stat");
  // The whole stat line is read. It is split after its last ')' because the command name may hold
  // spaces or parentheses.
  const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // If the line is empty, rfind gives npos, npos + 1 wraps to 0, and the empty text yields no
  // fields, so the size check below returns absent.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::vector<std::string> after_name{std::istream_iterator<std::string>(fields), {}};
  if (counters != 2 || after_name.size() < 13) return std::nullopt;
  // after_name[0] is the state, field 3 of the line. So index 11 is field 14 (utime) and index 12
  // is field 15 (stime), both in clock ticks.
  activity.cpu_ticks = std::stol(after_name[11]) + std::stol(after_name[12]);
  return activity;
}

// The main thread sleeps until the command ends: while the agent sends five
// heartbeats (half a second at the least, as long as the machine needs) it
// barely wakes, where one that polled or spun would show it many times over.
TEST_F(StartTest, AnIdleAgentsMainThreadSleeps) {
  write_config("agent_key = \"stored-key\"\nagent_id = \"a7\"\n");
  script_heartbeat_ok();
  auto agent = start_agent();
  ASSERT_TRUE(agent->wait_for_out("Press Ctrl+C to stop.\n")) << agent->out();
  std::size_t seen = 0;
  // Each poll stores the latest heartbeat count in `seen`, which the second wait builds its target
  // from.
  auto heartbeats_past = [&](std::size_t count) {
    return zyr::testing::wait_until([&] {
      seen = heartbeats(requests()).size();
      return seen >= count;
    });
  };
  ASSERT_TRUE(heartbeats_past(1)) << agent->out();
  const auto before = main_thread_activity(agent->pid());
  // seen + 5 is worked out before this wait starts, so the target stays fixed at five beats past
  // the count taken at the first measurement.
  ASSERT_TRUE(heartbeats_past(seen + 5)) << agent->out();
  const auto after = main_thread_activity(agent->pid());
  ASSERT_TRUE(before && after);
  // At 100 ms per beat, five beats take at least half a second. A main thread that woke on a timer
  // or spun would pass these bounds of 10 switches and 10 ticks many times over.
  EXPECT_LT(after->switches - before->switches, 10);
  EXPECT_LT(after->cpu_ticks - before->cpu_ticks, 10);
  agent->send_signal(SIGINT);
  EXPECT_EQ(agent->wait_exit(), 0);
}

// A local job whose source is a FIFO: the copy runs until the test closes the
// FIFO's writing end, so the transfer is running for as long as the test wants.
class StartTransferTest : public StartTest {
 protected:
  // The job is saved straight into the store the agent will open, before it starts. An empty
  // agent_key with id a0 makes the agent start unregistered, so it sends nothing to the dashboard.
  void SetUp() override {
    StartTest::SetUp();
    // A fatal failure in the base SetUp returns only from that call, so this SetUp must stop here
    // itself.
    if (HasFatalFailure()) return;
    write_config("agent_key = \"\"\nagent_id = \"a0\"\n");
    ASSERT_EQ(::mkfifo(fifo().c_str(), 0600), 0) << std::strerror(errno);
    auto connection = zyr::testing::open_database_at(data_dir() / "agent.db");
    ASSERT_TRUE(connection) << connection.error();
    jobs::ScheduledJob job;
    job.id = "11111111-2222-4333-8444-555555555555";
    job.name = "slow";
    job.schedule = "* * * * *";
    job.source = fifo().string();
    job.destination = (temp_ / "copy.out").string();
    job.protocol = "local";
    job.created_at = "2025-01-01T00:00:00+00:00";
    // No retries, so a failed copy is not started again during the test.
    job.max_retries = 0;
    ASSERT_TRUE(jobs::save_job(*connection, job));
  }
  fs::path fifo() const { return temp_ / "source.fifo"; }

  // Opened once the agent's copy has opened the other end.
  zyr::testing::FifoWriter writer_{fifo()};
};

TEST_F(StartTransferTest, ShutdownWaitsForTheRunningTransfer) {
  auto agent = start_agent();
  ASSERT_TRUE(agent->wait_for_out("ZYR Agent started (unregistered). Press Ctrl+C to stop.\n"))
      << agent->out();
  // Once the writer's open succeeds, the copy holds the FIFO open and counts as running.
  ASSERT_TRUE(writer_.open_when_read()) << agent->out();
  agent->send_signal(SIGINT);
  ASSERT_TRUE(agent->wait_for_out("Step 4: Waiting for running transfers")) << agent->out();
  // Closing the writer gives the copy end of file, so it completes and the wait ends with one
  // completed transfer.
  writer_.close();
  EXPECT_EQ(agent->wait_exit(), 0) << agent->out() << agent->err();
  EXPECT_TRUE(contains_in_order(
      agent->out(),
      {"zyr_agent_cli:   - Running: 1 (will wait for completion)",
       "zyr_agent_cli: Step 5: Final transfer status after shutdown wait:", "zyr_agent_cli:   - Completed: 1",
       "zyr_agent_cli:   - Still running: 0 (timed out)",
       "zyr_agent_cli: All running transfers completed before shutdown timeout", "Agent stopped.\n"}));
  EXPECT_FALSE(fs::exists(pid_file()));
  // Unregistered, so neither a register request nor a heartbeat reaches the dashboard.
  EXPECT_TRUE(requests().empty());
}

// The copy blocks in a read of the FIFO, which never ends: a second signal
// ends the wait, and the process ends without waiting for the copy.
TEST_F(StartTransferTest, SecondSignalEndsTheWaitAndTheProcessEndsWithoutTheTransfer) {
  auto agent = start_agent();
  ASSERT_TRUE(agent->wait_for_out("Press Ctrl+C to stop.\n")) << agent->out();
  ASSERT_TRUE(writer_.open_when_read()) << agent->out();
  agent->send_signal(SIGINT);
  ASSERT_TRUE(agent->wait_for_out("Step 4: Waiting for running transfers")) << agent->out();
  // The second signal differs from the first and still counts as a second shutdown signal. The
  // exit status stays 0.
  agent->send_signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(std::chrono::seconds(30)), 0) << agent->out() << agent->err();
  const std::string out = agent->out();
  EXPECT_TRUE(contains_in_order(
      out, {" WARN zyr_agent_cli: Received a second shutdown signal, ending the wait for running transfers",
            "zyr_agent_cli:   - Still running: 1 (timed out)", "zyr_agent_cli: Removed PID file ",
            " WARN zyr_agent_cli: Work still running at exit is abandoned\n", "Agent stopped.\n"}));
  // Nothing follows the last line: the copy is given up on before it.
  EXPECT_THAT(out, ::testing::EndsWith("Agent stopped.\n"));
  EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(StartTransferTest, ZeroTimeoutLeavesTheRunningTransferAndWarns) {
  // A timeout of 0 s means Step 4 does not wait, and the blocked copy is reported as still
  // running.
  env_.push_back("ZYR_SHUTDOWN_TIMEOUT_SECS=0");
  auto agent = start_agent();
  ASSERT_TRUE(agent->wait_for_out("Press Ctrl+C to stop.\n")) << agent->out();
  ASSERT_TRUE(writer_.open_when_read()) << agent->out();
  agent->send_signal(SIGINT);
  ASSERT_TRUE(agent->wait_for_out("Agent stopped.\n")) << agent->out();
  // The process ends without waiting for the copy, which still waits for data.
  EXPECT_EQ(agent->wait_exit(std::chrono::seconds(30)), 0) << agent->err();
  EXPECT_TRUE(contains_in_order(
      agent->out(), {"Step 4: Waiting for running transfers to complete (timeout: 0s)",
                     "zyr_agent_cli:   - Still running: 1 (timed out)",
                     " WARN zyr_agent_cli: Shutdown timeout reached with 1 transfers still running",
                     " WARN zyr_agent_cli: These transfers will be interrupted by process exit",
                     "zyr_agent_cli: Removed PID file "}));
}

// On a file system without unnamed files the copy's temporary file has a name;
// the process that abandons the copy at exit removes it.
TEST_F(StartTransferTest, AnAbandonedTransferLeavesNoTemporaryFile) {
  env_.push_back("ZYR_SHUTDOWN_TIMEOUT_SECS=0");
  // Every tmpfile call on a path under the temporary folder fails with EOPNOTSUPP, which makes the
  // copy fall back to a named temporary file. The fault trace is discarded.
  env_ = with_entries(env_, fault_environment({temp_.path().string()}, "tmpfile:*:EOPNOTSUPP", "/dev/null"));
  auto agent = start_agent();
  ASSERT_TRUE(agent->wait_for_out("Press Ctrl+C to stop.\n")) << agent->out();
  ASSERT_TRUE(writer_.open_when_read()) << agent->out();
  // The copy has made its temporary file before it reads the first byte.
  ASSERT_TRUE(zyr::testing::wait_until([&] { return has_temporary(temp_.path()); })) << agent->out();
  agent->send_signal(SIGINT);
  EXPECT_EQ(agent->wait_exit(std::chrono::seconds(30)), 0) << agent->err();
  EXPECT_TRUE(contains_in_order(
      agent->out(), {" WARN zyr_agent_cli: Work still running at exit is abandoned", "Agent stopped.\n"}));
  EXPECT_FALSE(has_temporary(temp_.path()));
  // The destination was never put in place either.
  EXPECT_FALSE(fs::exists(temp_ / "copy.out"));
}

// A PID file that cannot be read at shutdown is left, and the log says why.
TEST_F(StartTest, APidFileThatCannotBeReadAtShutdownIsLeftWithTheCause) {
  write_config("agent_key = \"\"\nagent_id = \"a0\"\n");
  // The first read of the PID file fails with EIO, so shutdown cannot confirm the file and must
  // leave it.
  env_ = with_entries(env_, fault_environment({pid_file().string() + "$"}, "read:1:EIO", "/dev/null"));
  auto agent = start_agent();
  ASSERT_TRUE(agent->wait_for_out("Press Ctrl+C to stop.\n")) << agent->out();
  agent->send_signal(SIGINT);
  EXPECT_EQ(agent->wait_exit(), 0) << agent->err();
  EXPECT_NE(agent->out().find(" WARN zyr_agent_cli: PID file " + pid_file().string() +
                              " could not be read: Input/output error (os error 5); left in place"),
            std::string::npos)
      << agent->out();
  // The PID file is still there after the process has ended.
  EXPECT_TRUE(fs::exists(pid_file()));
}

}  // namespace
}  // namespace zyr::cli::testing
