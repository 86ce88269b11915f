// `stop` run by the real binary against real processes, and the PID-file
// helpers that `start` uses.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/pid.hpp"
#include "commands_test_support.hpp"
#include "support/as_user.hpp"
#include "support/conditions.hpp"
#include "support/spawn_defaults.hpp"

// Used as the child's environment when no variables are given, so the child then inherits the
// test's own environment.
extern char** environ;

namespace zyr::cli {
namespace {

using testing::AgentBinary;
using testing::write_agent_config;
using zyr::testing::read_file;
using zyr::testing::write_file;

// A child process of the test, killed and reaped on destruction if still there.
class Child final {
 public:
  // Builds nullptr-terminated argv and envp arrays that point into the caller's strings, which
  // stay alive until posix_spawn returns. The child's stdin and stdout are /dev/null, and stderr
  // is inherited.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const zyr::testing::DefaultSignals attributes;
    const int rc = posix_spawn(&pid_, args[0].c_str(), &actions, attributes.get(), argv.data(),
                               env.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns an error number instead of a pid. Setting pid_ to -1 makes callers'
    // ASSERT_GT checks fail and makes the destructor skip the kill.
    if (rc != 0) pid_ = -1;
  }
  // Kills and reaps any child not yet waited for, so a failed assertion leaves no stray process or
  // zombie behind.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  pid_t pid() const { return pid_; }
  // Reaps the child; its wait status. A child still running after a minute
  // fails the test and is killed first.
  int wait() {
    int status = 0;
    // Polls 600 times at 100 ms, one minute in all. waitpid with WNOHANG returns 0 while the child
    // runs, so the loop ends as soon as the child is reaped.
    for (int i = 0; i < 600 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A child already reaped in the loop makes this call return -1 rather than 0, so only a child
    // still running reaches the kill.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ADD_FAILURE() << "child " << pid_ << " still runs after a minute; killed";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    // Cleared so the destructor never signals a reaped pid that the system may have given to
    // another process.
    pid_ = -1;
    return status;
  }
  // Returns true only for a live child that has not been reaped. A child that has already exited
  // is reaped by this call.
  bool running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// Polls for `path` for up to a minute: how long a sanitized binary needs to
// reach its hook is no part of the test.
bool wait_for_file(const std::filesystem::path& path) {
  return zyr::testing::wait_until([&] { return std::filesystem::exists(path); }, std::chrono::minutes(1));
}

// With no `--pid-file`, `stop` looks under the home's .local/share/zyr-agent, reports that path on
// stdout, and still exits with 0.
TEST(Stop, WithoutAPidFileSaysSoAndSucceeds) {
  AgentBinary agent;
  auto run = agent.run({"stop"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, "No PID file found at " +
                         (agent.home() / ".local/share/zyr-agent/zyr-agent.pid").string() +
                         "\nAgent may not be running or was started without PID tracking.\n");
  EXPECT_EQ(run.err, "");
}

TEST(Stop, RefusesUnreadableAndMalformedPidFiles) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // absent: a folder at the path
    std::string err;
  };
  // "-1" fails as an invalid digit, not as a negative number, so the id is parsed without a sign.
  // 4294967296 is 2^32, one past the largest unsigned 32-bit value, so it overflows.
  const std::vector<Case> cases = {
      {"folder", std::nullopt, "Error: \"Failed to read PID file: Is a directory (os error 21)\"\n"},
      {"empty", "", "Error: \"Invalid PID in file: cannot parse integer from empty string\"\n"},
      {"letters", "12a\n", "Error: \"Invalid PID in file: invalid digit found in string\"\n"},
      {"negative", "-1", "Error: \"Invalid PID in file: invalid digit found in string\"\n"},
      {"too large", "4294967296", "Error: \"Invalid PID in file: number too large to fit in target type\"\n"},
      {"not UTF-8", "\xff", "Error: \"Failed to read PID file: the file is not valid UTF-8 text\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentBinary agent;
    const auto path = agent.temp() / "agent.pid";
    // A case with no content puts a directory at the path instead of a file.
    if (c.content) {
      write_file(path, *c.content);
    } else {
      std::filesystem::create_directories(path);
    }
    auto run = agent.run({"stop", "--pid-file", path.string()});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(Stop, SignalsNothingThatIsNotARunningAgent) {
  Child sleeper({"/bin/sleep", "120"}, {});
  ASSERT_GT(sleeper.pid(), 0);
  // /bin/true is reaped at once, so its pid names no running process unless the system reuses it.
  Child gone({"/bin/true"}, {});
  ASSERT_GT(gone.pid(), 0);
  const pid_t dead = gone.pid();
  gone.wait();
  struct Case {
    std::string name;
    std::string pid;
    std::string err;
  };
  // The first line of pid_max, without its newline, is the upper bound quoted in the range errors.
  const std::string max =
      read_file("/proc/sys/kernel/pid_max").substr(0, read_file("/proc/sys/kernel/pid_max").find('\n'));
  // In every case `stop` prints its "Sending" line before refusing, so stdout is the same even
  // though the run fails. 0 and 4294967295 both fall outside 1 to pid_max.
  const std::vector<Case> cases = {
      {"another program", std::to_string(sleeper.pid()),
       "Error: \"Process " + std::to_string(sleeper.pid()) +
           " is sleep, not zyr-agent-cli; no signal sent\"\n"},
      {"a process that has ended", std::to_string(dead),
       "Error: \"No running process has PID " + std::to_string(dead) +
           " (No such process (os error 3)); no signal "
           "sent\"\n"},
      {"zero", "0",
       "Error: \"PID 0 is outside the range of process ids (1 to " + max + "); no signal sent\"\n"},
      {"beyond pid_max", "4294967295",
       "Error: \"PID 4294967295 is outside the range of process ids (1 to " + max + "); no signal sent\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentBinary agent;
    const auto path = agent.temp() / "agent.pid";
    write_file(path, c.pid + "\n");
    auto run = agent.run({"stop", "--pid-file", path.string()});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "Sending graceful shutdown signal to agent (PID " + c.pid + ")...\n");
    EXPECT_EQ(run.err, c.err);
  }
  // The sleeper's PID was named in a PID file, yet it still runs, so no case sent it a signal.
  EXPECT_TRUE(sleeper.running()) << "the sleeper was not signalled";
}

// The agent may run under another name than `stop`: through a hard link, or
// from an older copy of the program that an upgrade has since replaced (it
// keeps the process name).
TEST(Stop, SendsSigintToARunningAgent) {
  zyr::testing::TempDir programs;
  const auto linked = programs / "zyr-agent-cli-0.6.1";
  // The hard link is the same file under a versioned name. The copy is a separate file that keeps
  // the agent's own name.
  std::filesystem::create_hard_link(ZYR_AGENT_CLI_BINARY, linked);
  const auto older = programs / "zyr-agent-cli";
  std::filesystem::copy_file(ZYR_AGENT_CLI_BINARY, older);
  struct Case {
    const char* name;
    std::filesystem::path program;
  };
  const Case cases[] = {
      {"the program itself", ZYR_AGENT_CLI_BINARY},
      {"a hard link under another name", linked},
      {"another copy under the same name", older},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentBinary agent;
    write_agent_config(agent);
    const auto fifo = agent.temp() / "hold";
    // No writer ever opens the FIFO, so the hook's read blocks until the agent is signalled.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto ready = agent.temp() / "ready";
    const auto source = agent.temp() / "in";
    write_file(source, "x");
    // The agent blocks in its pre-transfer hook, which waits on the FIFO.
    auto created = agent.run({"jobs", "create", "-s", source.string(), "-d", (agent.temp() / "out").string(),
                              "--schedule", "oneshot"});
    ASSERT_EQ(created.exit_status, 0) << created.err;
    auto db = testing::open_agent_db(agent);
    // The hook touches `ready` before it blocks, so the file's appearance shows the agent is
    // inside its pre-transfer hook.
    const std::string hook = "touch " + ready.string() + "; read line < " + fifo.string();
    // The hook is spliced into both JSON and SQL without escaping, so it must contain no quote
    // characters.
    testing::exec_sql(db, "UPDATE jobs SET hooks = '{\"pre_transfer\":\"" + hook + "\"}'");
    // Only one job was created, so the first row holds its id.
    const std::string id = testing::query_rows(db, "SELECT id FROM jobs")[0][0];

    // agent.env() gives the child the same home and configuration as the commands run through
    // `agent`.
    Child running({c.program.string(), "jobs", "run-now", "--id", id}, agent.env());
    ASSERT_GT(running.pid(), 0);
    // Waiting for `ready` makes SIGINT arrive while the job is in its hook, not while the program
    // is still starting.
    ASSERT_TRUE(wait_for_file(ready));

    const auto path = agent.temp() / "agent.pid";
    write_file(path, std::to_string(running.pid()) + "\n");
    auto run = agent.run({"stop", "--pid-file", path.string()});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, "Sending graceful shutdown signal to agent (PID " + std::to_string(running.pid()) +
                           ")...\nSignal sent; the agent shuts down gracefully.\n");
    // run-now ends on SIGINT: its hook is stopped and it exits as interrupted.
    const int status = running.wait();
    // 128 + SIGINT is 130, the exit status that run-now gives when interrupted.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT) << status;
    EXPECT_TRUE(std::filesystem::exists(path)) << "stop leaves the PID file to the agent";
  }
}

TEST(PidFile, WriteAndRemoveOnlyOwnId) {
  zyr::testing::TempDir temp;
  const auto path = temp / "agent.pid";
  // The folder is opened with O_PATH as a directory handle, and the PID file helpers resolve the
  // file name against it.
  const files::CheckedFolder folder{files::UniqueFd(::open(temp.path().c_str(), O_PATH | O_DIRECTORY)),
                                    temp.path().string()};
  ASSERT_TRUE(folder.fd.is_open());
  const std::string name = "agent.pid";
  ASSERT_TRUE(write_pid_file(folder, name, path).has_value());
  EXPECT_EQ(read_file(path), std::to_string(::getpid()) + "\n");
  auto read = read_pid_file(folder, name);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(static_cast<pid_t>(**read), ::getpid());

  // The file now names PID 1 instead of this process, so remove_pid_file must leave it in place.
  write_file(path, "1\n");
  remove_pid_file(folder, name, path);
  EXPECT_TRUE(std::filesystem::exists(path)) << "another agent's file stays";
  ASSERT_TRUE(write_pid_file(folder, name, path).has_value());
  remove_pid_file(folder, name, path);
  EXPECT_FALSE(std::filesystem::exists(path));
  // A second removal with no file present has no visible effect. A read of the missing file then
  // succeeds with an empty optional, not an error.
  remove_pid_file(folder, name, path);
  auto absent = read_pid_file(folder, name);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  // An explicit PID file path comes back unchanged.
  EXPECT_EQ(pid_file_path(std::filesystem::path("/x/y.pid")), std::filesystem::path("/x/y.pid"));
}

// A PID file that another user put at the name names a process of their
// choosing: it is refused as it is opened, not read.
TEST(PidFile, AnotherUsersFileIsNotRead) {
  // Handing a file to another uid needs root, so other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  zyr::testing::TempDir temp;
  const auto path = temp / "agent.pid";
  const files::CheckedFolder folder{files::UniqueFd(::open(temp.path().c_str(), O_PATH | O_DIRECTORY)),
                                    temp.path().string()};
  ASSERT_TRUE(folder.fd.is_open());
  write_file(path, "1\n");
  ASSERT_EQ(::chown(path.c_str(), zyr::testing::kNobodyUid, zyr::testing::kNobodyGid), 0);
  auto read = read_pid_file(folder, "agent.pid");
  ASSERT_FALSE(read.has_value());
  // The refusal names the owner by user name and uid, here nobody with uid 65534.
  EXPECT_EQ(read.error(), "Failed to read PID file: Refusing to use " + path.string() +
                              ": it belongs to another user, nobody (uid 65534)");
}

}  // namespace
}  // namespace zyr::cli
