// What the binary reports when the operating system fails one file call of a
// replacement, with the tests' fault library preloaded: the outcome always
// says what is on disk, and no temporary file is left.
//
// The sweep runs each kind of replacement once cleanly to see which calls it
// makes on its files, then once for every one of those calls, failing it with
// EIO (the outcome must match the disk) and with EINTR (retried: the outcome
// is the clean one). A new step of a replacement joins the sweep by itself.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands_test_support.hpp"
#include "fault_injection.hpp"
#include "process_runner.hpp"
#include "running_agent.hpp"
#include "support/as_user.hpp"

namespace zyr::cli::testing {
namespace {

namespace fs = std::filesystem;
using zyr::testing::read_file;
using zyr::testing::write_file;

// The owner of the replaced files where the test may give them one.
constexpr uid_t kOtherOwner = 1234;
constexpr const char* kReplacedText = "was replaced but could not be flushed to disk";

std::optional<std::string> content_of(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  return read_file(path);
}

std::string shown(const std::optional<std::string>& content) {
  return content ? "\"" + *content + "\"" : std::string("(absent)");
}

struct Outcome {
  int status = -1;
  std::string text;  // standard output, then standard error
  bool started = false;
  std::optional<std::string> pid_while_running;
};

// One kind of replacement, as the test drives it through the binary.
struct Scenario {
  std::string name;
  // Once per agent home: the configuration, the job.
  std::function<void(AgentBinary&)> prepare;
  // Before every run: the old state of the destination.
  std::function<void(AgentBinary&)> reset;
  std::function<Outcome(AgentBinary&, const std::vector<std::string>& extra_env)> run;
  std::function<std::vector<std::string>(const AgentBinary&)> watched;
  std::function<fs::path(const AgentBinary&)> destination;
  std::optional<std::string> old_content;
  std::string base_rules;  // rules of every run, as a file system without a feature would give
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
  *out << scenario.name;
}

Outcome run_command(const AgentBinary& agent, const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env) {
  std::vector<std::string> argv = {ZYR_AGENT_CLI_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = run_process(argv, with_entries(agent.env(), extra_env));
  return Outcome{result.exit_status, result.out + result.err};
}

fs::path out_folder(const AgentBinary& agent) {
  return agent.temp() / "out";
}

// A run-now job from a source outside the watched folder to `name` in it.
Scenario job_scenario(std::string scenario, std::string protocol, std::string name,
                      bool new_folders = false) {
  auto destination = [name, new_folders](const AgentBinary& agent) {
    return new_folders ? out_folder(agent) / "x" / "y" / name : out_folder(agent) / name;
  };
  auto job = std::make_shared<std::string>();
  Scenario s;
  s.name = std::move(scenario);
  s.prepare = [job, protocol, destination](AgentBinary& agent) {
    write_agent_config(agent);
    write_file(agent.temp() / "source.bin", "new content of the delivery\n");
    fs::create_directories(out_folder(agent));
    *job = create_job(agent, agent.temp() / "source.bin", destination(agent), protocol);
    ASSERT_FALSE(job->empty());
  };
  s.reset = [destination, new_folders](AgentBinary& agent) {
    if (new_folders) {
      fs::remove_all(out_folder(agent) / "x");
      return;
    }
    write_file(destination(agent), "old");
    ASSERT_EQ(::chmod(destination(agent).c_str(), 0640), 0);
    if (zyr::testing::running_as_root()) {
      ASSERT_EQ(::chown(destination(agent).c_str(), kOtherOwner, kOtherOwner), 0);
    }
  };
  s.run = [job](AgentBinary& agent, const std::vector<std::string>& extra_env) {
    return run_command(agent, {"jobs", "run-now", "--id", *job}, extra_env);
  };
  s.watched = [](const AgentBinary& agent) { return std::vector<std::string>{out_folder(agent).string()}; };
  s.destination = destination;
  if (!new_folders) s.old_content = "old";
  return s;
}

Scenario configure_scenario() {
  Scenario s;
  s.name = "configure";
  s.prepare = [](AgentBinary& agent) { write_agent_config(agent); };
  s.reset = [](AgentBinary& agent) {
    write_file(agent.default_config(),
               std::string("app_version = \"0.6.1\"\napi_key = \"") + kApiKey + "\"\n");
  };
  s.run = [](AgentBinary& agent, const std::vector<std::string>& extra_env) {
    return run_command(agent, {"configure", "--enable-telemetry", "true"}, extra_env);
  };
  s.watched = [](const AgentBinary& agent) {
    return std::vector<std::string>{agent.default_config().parent_path().string()};
  };
  s.destination = [](const AgentBinary& agent) { return agent.default_config(); };
  s.old_content = std::string("app_version = \"0.6.1\"\napi_key = \"") + kApiKey + "\"\n";
  return s;
}

fs::path data_dir(const AgentBinary& agent) {
  return agent.home() / ".local" / "share" / "zyr-agent";
}

// `start` unregistered and without a receiver: it writes its PID file, and a
// SIGTERM ends it, removing the file.
Scenario pid_file_scenario() {
  Scenario s;
  s.name = "pid_file";
  s.prepare = [](AgentBinary& agent) {
    fs::create_directories(agent.default_config().parent_path());
    write_file(agent.default_config(), std::string("dashboard_url = \"http://127.0.0.1:9\"\napi_key = \"") +
                                           kApiKey +
                                           "\"\napp_version = \"0.6.1\"\nlog_level = \"info\"\n"
                                           "agent_key = \"\"\nagent_id = \"a0\"\nreceiver_enabled = false\n");
    // The database beside the PID file is made now: its many flushes of the
    // folder would otherwise join the sweep.
    ASSERT_EQ(agent.run({"jobs", "list"}).exit_status, 0);
    agent.set_env("NO_COLOR=1");
    agent.set_env("ZYR_RELEASE_INFO_URL=http://127.0.0.1:1/release-info.json");
  };
  s.reset = [](AgentBinary& agent) { write_file(data_dir(agent) / "zyr-agent.pid", "999999999\n"); };
  s.run = [](AgentBinary& agent, const std::vector<std::string>& extra_env) {
    // prepare wrote receiver_enabled = false into the configuration.
    RunningAgent running({"start"}, with_entries(agent.env(), extra_env), agent.temp().path());
    Outcome outcome;
    outcome.started = running.wait_for_out("Press Ctrl+C to stop.\n");
    if (outcome.started) {
      outcome.pid_while_running = content_of(data_dir(agent) / "zyr-agent.pid");
      running.send_signal(SIGTERM);
    }
    outcome.status = running.wait_exit().value_or(-1);
    outcome.text = running.out() + running.err();
    if (outcome.started && outcome.pid_while_running != std::to_string(running.pid()) + "\n")
      outcome.text += "\n(the PID file did not hold the agent's id while it ran)";
    return outcome;
  };
  // The file, its temporary names and the folder itself, not the database beside it.
  s.watched = [](const AgentBinary& agent) {
    const std::string folder = data_dir(agent).string();
    return std::vector<std::string>{folder + "/zyr-agent.pid", folder + "/.zyr-agent.pid", folder + "/#",
                                    folder + "$"};
  };
  s.destination = [](const AgentBinary& agent) { return data_dir(agent) / "zyr-agent.pid"; };
  s.old_content = "999999999\n";
  return s;
}

// Empty when what the command said matches what is on disk; else the mismatch.
std::string mismatch(const Scenario& s, const Outcome& outcome, const std::optional<std::string>& on_disk,
                     const std::optional<std::string>& clean) {
  const bool says_replaced = outcome.text.find(kReplacedText) != std::string::npos;
  if (s.name == "pid_file") {
    if (!outcome.started) {
      if (outcome.status != 1) return "start failed with another status";
      if (says_replaced) {
        if (on_disk) return "start gave up and left the PID file it wrote";
        if (outcome.text.find("Removed PID file") == std::string::npos) return "the removal is not reported";
        return {};
      }
      return on_disk == s.old_content ? std::string() : "start failed and changed the PID file";
    }
    if (outcome.status != 0) return "the agent did not stop cleanly";
    if (!on_disk) return {};
    const bool explained = outcome.text.find("Failed to remove PID file") != std::string::npos ||
                           outcome.text.find("could not be read") != std::string::npos;
    return explained ? std::string() : "the PID file stayed without a reason";
  }
  if (on_disk != s.old_content && on_disk != clean) return "the destination is neither old nor new";
  if (outcome.status == 0) return on_disk == clean ? std::string() : "success reported over the old file";
  if (says_replaced) return on_disk == clean ? std::string() : "reported replaced, but the file is old";
  return on_disk == s.old_content ? std::string() : "failure reported over the new file";
}

class FaultSweep : public ::testing::TestWithParam<Scenario> {};

TEST_P(FaultSweep, EveryFailedCallGivesAnOutcomeThatMatchesTheDisk) {
  const Scenario& s = GetParam();
  AgentBinary agent;
  s.prepare(agent);
  if (HasFatalFailure()) return;
  const fs::path trace = agent.temp() / "trace";
  const auto watched = s.watched(agent);
  const fs::path destination = s.destination(agent);
  const fs::path folder = destination.parent_path();

  s.reset(agent);
  const Outcome clean = s.run(agent, fault_environment(watched, s.base_rules, trace));
  ASSERT_EQ(clean.status, 0) << clean.text;
  const std::optional<std::string> delivered = s.name == "pid_file" ? std::nullopt : content_of(destination);
  const auto calls = read_trace(trace);
  ASSERT_FALSE(calls.empty());

  for (const char* error : {"EIO", "EINTR"}) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].struck) continue;  // failed by the base rules already
      int n = 0;
      for (std::size_t j = 0; j <= i; ++j) n += calls[j].name == calls[i].name ? 1 : 0;
      const std::string rule = calls[i].name + ":" + std::to_string(n) + ":" + error;
      SCOPED_TRACE(rule + " on " + calls[i].path);
      s.reset(agent);
      fs::remove(trace);
      const std::string rules = s.base_rules.empty() ? rule : s.base_rules + "," + rule;
      const Outcome outcome = s.run(agent, fault_environment(watched, rules, trace));
      const auto on_disk = content_of(destination);
      const auto struck = read_trace(trace);
      EXPECT_TRUE(std::any_of(struck.begin(), struck.end(), [](const TracedCall& call) {
        return call.struck;
      })) << "the call was not made";
      EXPECT_EQ(mismatch(s, outcome, on_disk, delivered), "")
          << "status " << outcome.status << ", on disk " << shown(on_disk) << ":\n"
          << outcome.text;
      if (std::string(error) == "EINTR") {
        EXPECT_EQ(outcome.status, 0) << "an interrupted call was not retried:\n" << outcome.text;
      }
      EXPECT_FALSE(has_temporary(folder));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Replacements, FaultSweep,
                         ::testing::Values(
                             job_scenario("local_copy", "local", "dest.bin"),
                             job_scenario("local_copy_into_new_folders", "local", "dest.bin", true),
                             job_scenario("bridge", "bridge", "bridged.bin"),
                             [] {
                               Scenario s =
                                   job_scenario("local_copy_with_named_temporaries", "local", "dest.bin");
                               s.base_rules = "tmpfile:*:EOPNOTSUPP";
                               return s;
                             }(),
                             configure_scenario(), pid_file_scenario()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// The texts of the outcomes the sweep only compares with the disk: a folder
// flush that fails after the rename, an owner that cannot be kept, a rename
// or mode change interrupted once.
TEST(FileFaults, EachCallerSaysWhatTheFailedStepLeftOnDisk) {
  struct Case {
    Scenario scenario;
    std::string call;  // the call that fails: its name, and its path (the destination's folder when empty)
    bool on_destination;
    std::string error;
    int status;
    std::string text;  // what the output holds; <dest> stands for the destination's path
    bool new_on_disk;
  };
  const std::string replaced =
      "<dest> was replaced but could not be flushed to disk: Input/output error (os error 5)";
  const std::vector<Case> cases = {
      {job_scenario("local_copy", "local", "dest.bin"), "fsync", false, "EIO", 1,
       "Job failed: Transfer failed: Transfer failed: " + replaced, true},
      {job_scenario("bridge", "bridge", "bridged.bin"), "fsync", false, "EIO", 1,
       "Job failed: Transfer failed: Transfer failed: " + replaced, true},
      {configure_scenario(), "fsync", false, "EIO", 1, "Failed to write config file: " + replaced, true},
      {pid_file_scenario(), "fsync", false, "EIO", 1, "Failed to write PID file <dest>: " + replaced, false},
      {job_scenario("local_copy", "local", "dest.bin"), "open", false, "EIO", 1,
       "Job failed: Transfer failed: Transfer failed: " + replaced, true},
      {job_scenario("local_copy", "local", "dest.bin"), "fchown", true, "EPERM", 1,
       "Job failed: Transfer failed: Transfer failed: cannot keep the owner 1234:1234 of <dest>: Operation "
       "not "
       "permitted (os error 1)",
       false},
      {job_scenario("local_copy", "local", "dest.bin"), "rename", true, "EINTR", 0,
       "Job completed successfully.", true},
      {job_scenario("bridge", "bridge", "bridged.bin"), "fchmod", true, "EINTR", 0,
       "Job completed successfully.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario.name + " " + c.call + " " + c.error);
    if (c.call == "fchown" && !zyr::testing::running_as_root()) continue;
    AgentBinary agent;
    c.scenario.prepare(agent);
    const fs::path destination = c.scenario.destination(agent);
    const auto watched = c.scenario.watched(agent);
    const fs::path trace = agent.temp() / "trace";
    c.scenario.reset(agent);
    ASSERT_EQ(c.scenario.run(agent, fault_environment(watched, "", trace)).status, 0);
    const auto delivered = content_of(destination);
    const auto calls = read_trace(trace);
    // The file's calls are made on the temporary file, anything in the folder
    // but the folder itself; the folder's are its open and flush after the
    // rename (the database beside the PID file flushes the folder before).
    const std::string folder = destination.parent_path().string();
    bool renamed = false;
    int n = 0;
    bool found = false;
    for (const auto& call : calls) {
      renamed = renamed || call.name == "rename";
      if (call.name != c.call) continue;
      ++n;
      found = c.on_destination ? call.path != folder : renamed && call.path == folder;
      if (found) break;
    }
    ASSERT_TRUE(found);

    c.scenario.reset(agent);
    const auto outcome = c.scenario.run(
        agent, fault_environment(watched, c.call + ":" + std::to_string(n) + ":" + c.error, trace));
    EXPECT_EQ(outcome.status, c.status) << outcome.text;
    std::string text = c.text;
    for (auto at = text.find("<dest>"); at != std::string::npos; at = text.find("<dest>"))
      text.replace(at, 6, destination.string());
    EXPECT_NE(outcome.text.find(text), std::string::npos) << outcome.text;
    if (c.scenario.name == "pid_file") {
      EXPECT_FALSE(fs::exists(destination));
      EXPECT_NE(outcome.text.find("Removed PID file " + destination.string()), std::string::npos);
    } else if (c.new_on_disk) {
      EXPECT_EQ(content_of(destination), delivered);
    } else {
      EXPECT_EQ(content_of(destination), c.scenario.old_content);
    }
    if (c.call == "fchown") {
      struct stat kept {};
      ASSERT_EQ(::stat(destination.c_str(), &kept), 0);
      EXPECT_EQ(kept.st_uid, kOtherOwner);
    }
    EXPECT_FALSE(has_temporary(destination.parent_path()));
  }
}

// Folders made for a new destination reach the disk with their names: each
// one's parent is flushed after it is made, before the file goes in.
TEST(FileFaults, FoldersMadeForADestinationAreFlushedInTheirParents) {
  Scenario s = job_scenario("local_copy_into_new_folders", "local", "dest.bin", true);
  AgentBinary agent;
  s.prepare(agent);
  s.reset(agent);
  const fs::path trace = agent.temp() / "trace";
  ASSERT_EQ(s.run(agent, fault_environment(s.watched(agent), "", trace)).status, 0);
  const fs::path out = out_folder(agent);
  std::vector<std::string> folder_steps;
  for (const auto& call : read_trace(trace)) {
    if (call.name == "mkdir" || (call.name == "fsync" && fs::is_directory(call.path)))
      folder_steps.push_back(call.name + " " + call.path);
  }
  EXPECT_EQ(folder_steps,
            (std::vector<std::string>{"mkdir " + (out / "x").string(), "fsync " + out.string(),
                                      "mkdir " + (out / "x" / "y").string(), "fsync " + (out / "x").string(),
                                      "fsync " + (out / "x" / "y").string()}));
}

}  // namespace
}  // namespace zyr::cli::testing
