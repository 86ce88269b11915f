/*
 * Tests run_to_completion. It starts a Command (program, arguments, environment, standard input
 * source, output cap, optional stop check, own process group) and returns the child's captured
 * standard output and error, with truncation flags and how the child ended. On failure it returns
 * error text in the os_error_text form. Most tests run a script through shell(), checking argument
 * passing, the exact environment, which descriptors the child inherits, its reset signal state,
 * and that only its own child is reaped. Other tests check that output pipes held by grandchildren
 * are not waited on and that should_stop ends the child or its whole process group.
 * environment_with builds the current environment with overrides applied.
 */
#include "util/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/conditions.hpp"
#include "support/temp_dir.hpp"

namespace zyr::process {
namespace {

using testing::TempDir;
using testing::write_file;

// The program is given without a path, so sh must be found by run_to_completion. With no
// overrides, environment_with passes the current environment on as it is.
Command shell(std::string script) {
  Command command;
  command.program = "sh";
  command.arguments = {"-c", std::move(script)};
  command.environment = environment_with({});
  return command;
}

// On error this records the failure with its text and returns an empty Output, so the test reports
// mismatches instead of stopping.
Output run_ok(const Command& command) {
  auto output = run_to_completion(command);
  EXPECT_TRUE(output.has_value()) << output.error();
  return output ? *output : Output{};
}

TEST(RunToCompletion, CapturesBothStreamsAndTheWayTheChildEnded) {
  struct Case {
    std::string script;
    std::string out, err;
    ExitStatus status;
  };
  // Exited carries the exit code and Signalled carries the signal number. The "\377" case shows
  // that output bytes are kept raw, with no UTF-8 check. `kill ... $$` makes the shell signal
  // itself.
  const std::vector<Case> cases = {
      {"printf out; printf err >&2", "out", "err", {ExitStatus::Kind::Exited, 0}},
      {"printf 'a\\nb'; exit 7", "a\nb", "", {ExitStatus::Kind::Exited, 7}},
      {"printf 'x\\377'; exit 255", "x\xff", "", {ExitStatus::Kind::Exited, 255}},
      {"printf gone >&2; kill -TERM $$", "", "gone", {ExitStatus::Kind::Signalled, SIGTERM}},
      {"kill -KILL $$", "", "", {ExitStatus::Kind::Signalled, SIGKILL}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const Output output = run_ok(shell(c.script));
    EXPECT_EQ(output.stdout_bytes, c.out);
    EXPECT_EQ(output.stderr_bytes, c.err);
    EXPECT_EQ(output.status, c.status);
    EXPECT_FALSE(output.stdout_truncated);
    EXPECT_FALSE(output.stderr_truncated);
  }
}

TEST(RunToCompletion, PassesArgumentsUnsplit) {
  // "$0" receives the first argument after the script, so the output starts with "zero". The empty
  // argument is still passed, which gives the trailing "||".
  Command command = shell("printf '%s|' \"$0\" \"$@\"");
  command.arguments.insert(command.arguments.end(), {"zero", "one two", ""});
  EXPECT_EQ(run_ok(command).stdout_bytes, "zero|one two||");
}

TEST(RunToCompletion, ReportsAProgramThatCannotStart) {
  TempDir dir;
  write_file(dir / "not-executable", "#!/bin/sh\nexit 0\n");
  struct Case {
    std::string program;
    std::string error;
  };
  // An empty name and an unknown name both give ENOENT. An existing file without execute
  // permission gives EACCES.
  const std::vector<Case> cases = {
      {"", "No such file or directory (os error 2)"},
      {"zyr-no-such-program-anywhere", "No such file or directory (os error 2)"},
      {(dir / "missing").string(), "No such file or directory (os error 2)"},
      {(dir / "not-executable").string(), "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    Command command;
    command.program = c.program;
    const auto output = run_to_completion(command);
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error(), c.error);
  }
}

TEST(RunToCompletion, GivesTheChildExactlyTheEnvironmentAsked) {
  Command command = shell("printf '%s|%s' \"$ZYR_ONLY\" \"${HOME-unset}\"");
  // The environment is replaced, not merged: HOME is absent, so ${HOME-unset} expands to "unset".
  command.environment = {"ZYR_ONLY=yes"};
  EXPECT_EQ(run_ok(command).stdout_bytes, "yes|unset");
}

TEST(EnvironmentWith, OverridesReplaceInheritedVariables) {
  ASSERT_EQ(::setenv("ZYR_PROCESS_TEST_REPLACED", "old", 1), 0);
  ASSERT_EQ(::setenv("ZYR_PROCESS_TEST_KEPT", "kept", 1), 0);
  // The variables are unset right after the call. entries holds the copy built at that moment, so
  // the checks below do not depend on the process environment. "a=b" shows that a value may itself
  // contain '='.
  const auto entries =
      environment_with({{"ZYR_PROCESS_TEST_REPLACED", "new"}, {"ZYR_PROCESS_TEST_ADDED", "a=b"}});
  ::unsetenv("ZYR_PROCESS_TEST_REPLACED");
  ::unsetenv("ZYR_PROCESS_TEST_KEPT");
  auto count = [&](const std::string& entry) { return std::count(entries.begin(), entries.end(), entry); };
  EXPECT_EQ(count("ZYR_PROCESS_TEST_REPLACED=new"), 1);
  EXPECT_EQ(count("ZYR_PROCESS_TEST_REPLACED=old"), 0);
  EXPECT_EQ(count("ZYR_PROCESS_TEST_KEPT=kept"), 1);
  EXPECT_EQ(count("ZYR_PROCESS_TEST_ADDED=a=b"), 1);
}

TEST(RunToCompletion, CapsEachStreamWhileDrainingBoth) {
  // 5 MiB on each stream, standard error first: a runner that read only one
  // pipe at a time, or stopped reading at the cap, would never see the end.
  Command command = shell("head -c 5242880 /dev/zero >&2; head -c 5242880 /dev/zero; exit 4");
  const Output output = run_ok(command);
  // The default cap is 1 << 20 = 1048576 bytes per stream, while the script writes 5242880 bytes
  // to each. The exit status 4 must still be reported.
  EXPECT_EQ(output.stdout_bytes.size(), std::size_t{1} << 20);
  EXPECT_EQ(output.stderr_bytes.size(), std::size_t{1} << 20);
  EXPECT_TRUE(output.stdout_truncated);
  EXPECT_TRUE(output.stderr_truncated);
  EXPECT_EQ(output.status, (ExitStatus{ExitStatus::Kind::Exited, 4}));
}

TEST(RunToCompletion, KeepsTheFirstBytesUpToTheCap) {
  Command command = shell("printf 'hello world'; printf 'ok' >&2");
  // With a cap of 5, the first five of the eleven bytes "hello world" are kept. The two bytes on
  // standard error stay under the cap and are not marked truncated.
  command.output_cap_bytes = 5;
  const Output output = run_ok(command);
  EXPECT_EQ(output.stdout_bytes, "hello");
  EXPECT_TRUE(output.stdout_truncated);
  EXPECT_EQ(output.stderr_bytes, "ok");
  EXPECT_FALSE(output.stderr_truncated);
}

TEST(RunToCompletion, TheChildInheritsOnlyTheStandardDescriptors) {
  TempDir dir;
  write_file(dir / "open.txt", "x");
  // Deliberately without O_CLOEXEC: the spawn itself must keep it out.
  const int leaked = ::open((dir / "open.txt").c_str(), O_RDONLY);
  // Above 2, so it cannot be confused with a standard descriptor.
  ASSERT_GT(leaked, 2);
  const std::string fd = std::to_string(leaked);
  // The shell builtin test looks in the shell's own /proc/self/fd, and only descriptors 0 to 2 may
  // exist there.
  const Output output =
      run_ok(shell("for fd in 0 1 2 " + fd + "; do test -e /proc/self/fd/$fd && printf \"$fd \"; done"));
  ::close(leaked);
  EXPECT_EQ(output.stdout_bytes, "0 1 2 ");
}

// Restores SIGINT's disposition and the thread's signal mask.
class SignalStateGuard {
 public:
  // Saves SIGINT's action and this thread's mask; the destructor puts both back so later tests in
  // this process see the old state.
  SignalStateGuard() {
    ::sigaction(SIGINT, nullptr, &old_action_);
    ::pthread_sigmask(SIG_SETMASK, nullptr, &old_mask_);
  }
  ~SignalStateGuard() {
    ::sigaction(SIGINT, &old_action_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  struct sigaction old_action_ {};
  sigset_t old_mask_{};
};

TEST(RunToCompletion, TheChildStartsWithDefaultSignalsAndAnEmptyMask) {
  SignalStateGuard guard;
  ::signal(SIGINT, SIG_IGN);
  sigset_t blocked;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  // grep itself is the child: no shell in between that could reset anything.
  Command command;
  command.program = "grep";
  command.arguments = {"-E", "^Sig(Ign|Blk):", "/proc/self/status"};
  const Output output = run_ok(command);
  // SigBlk and SigIgn are hexadecimal bitmasks. All zeros mean the child has nothing blocked or
  // ignored, although the parent ignores SIGINT and blocks SIGUSR1.
  EXPECT_EQ(output.stdout_bytes, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(RunToCompletion, StandardInputIsNullOrInherited) {
  // By default cat reads end of input at once, so the run ends and only "end" appears.
  EXPECT_EQ(run_ok(shell("cat; printf end")).stdout_bytes, "end");

  TempDir dir;
  write_file(dir / "input.txt", "from the agent");
  // Standard input is restored before any check on the output, so a failing assertion cannot leave
  // the test process reading the file.
  const int saved = ::dup(STDIN_FILENO);
  const int input = ::open((dir / "input.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(saved, 0);
  ASSERT_GE(input, 0);
  ASSERT_EQ(::dup2(input, STDIN_FILENO), STDIN_FILENO);
  Command command = shell("cat");
  command.stdin_source = Stdin::Inherit;
  const auto output = run_to_completion(command);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(input);
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(output->stdout_bytes, "from the agent");
}

TEST(RunToCompletion, ReapsOnlyItsOwnChild) {
  // This child exits with 9 and is never reaped until the end of the test.
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) ::_exit(9);
  // Wait until `other` is a zombie, without reaping it: a runner that reaped
  // any child would take it.
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child reapable.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOWAIT), 0);
  run_ok(shell("exit 0"));
  int status = 0;
  // waitpid can still collect status 9, which shows that the runner reaped only its own child.
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 9);
}

// A background process the child leaves holding its pipes does not hold the
// run: what came before the child exited is kept, with its exit status.
TEST(RunToCompletion, OutputHeldOpenAfterTheChildExitedIsNotWaitedFor) {
  TempDir dir;
  const std::string grandchild = (dir / "grandchild").string();
  // The backgrounded sleep keeps the output pipes open for ten minutes. The run must return once
  // the shell exits, and the sleep is then killed through its recorded pid.
  const auto result = run_to_completion(shell("sleep 600 & echo $! > " + grandchild + "; echo started"));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->stdout_bytes, "started\n");
  EXPECT_EQ(result->status, (ExitStatus{ExitStatus::Kind::Exited, 0}));
  const std::string pid = testing::read_file(grandchild);
  ASSERT_FALSE(pid.empty());
  ::kill(std::stoi(pid), SIGKILL);
}

// A stopped run ends its child, even one that ignores SIGTERM, and does not
// wait for output pipes a grandchild still holds open.
TEST(RunToCompletion, AStopEndsTheChildWithoutWaitingForItsChildren) {
  TempDir dir;
  const std::string grandchild = (dir / "grandchild").string();
  int asked = 0;
  Command command = shell("trap '' TERM; sleep 600 & echo $! > " + grandchild + "; wait");
  // should_stop returns true from its third call on. Because the shell ignores SIGTERM, the stop
  // has to escalate to end it. The error is ECANCELED, 125.
  command.should_stop = [&] { return ++asked > 2; };

  const auto result = run_to_completion(command);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Operation canceled (os error 125)");
  EXPECT_GT(asked, 2);
  const std::string pid = testing::read_file(grandchild);
  ASSERT_FALSE(pid.empty());
  ::kill(std::stoi(pid), SIGKILL);
}

// The child's pid and process group, as the child itself reads them.
TEST(RunToCompletion, TheChildHasAProcessGroupOfItsOwnWhenAsked) {
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "own group" : "the agent's group");
    // Fields 1 and 5 of /proc/<pid>/stat are the process id and the process group id.
    Command command = shell("read -r pid _ _ _ group _ < /proc/$$/stat; echo $pid $group");
    command.own_process_group = own;
    const Output output = run_ok(command);
    const auto space = output.stdout_bytes.find(' ');
    ASSERT_NE(space, std::string::npos) << output.stdout_bytes;
    const pid_t pid = std::stoi(output.stdout_bytes.substr(0, space));
    const pid_t group = std::stoi(output.stdout_bytes.substr(space + 1));
    // With its own group, the child's group id equals its pid; otherwise it shares this test's
    // group.
    EXPECT_EQ(group, own ? pid : ::getpgrp());
  }
}

// A stopped child in a group of its own takes what it started with it: a
// grandchild that ends on SIGTERM, and one that ignores it and is killed a
// second later.
TEST(RunToCompletion, AStopEndsTheWholeProcessGroupOfTheChild) {
  const char* ignoring[] = {"", "trap '' TERM; "};
  for (const char* trap : ignoring) {
    SCOPED_TRACE(*trap ? "grandchild ignores SIGTERM" : "grandchild ends on SIGTERM");
    TempDir dir;
    const auto grandchild = dir / "grandchild";
    // The grandchild writes its pid to a ".part" file and renames it, so the file should_stop
    // waits for appears only with its whole contents. exec makes that pid the sleep's. The outer
    // shell is stopped before it could echo.
    Command command =
        shell(std::string("sh -c \"") + trap + "echo \\$\\$ > " + grandchild.string() + ".part; mv " +
              grandchild.string() + ".part " + grandchild.string() + "; exec sleep 600\"; echo not reached");
    command.own_process_group = true;
    command.should_stop = [&] { return std::filesystem::exists(grandchild); };

    const auto result = run_to_completion(command);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Operation canceled (os error 125)");
    const pid_t pid = std::stoi(testing::read_file(grandchild));
    // The grandchild must be gone after the stop. If it is still running, it is killed so the test
    // leaves nothing behind.
    const bool gone = testing::wait_until([&] { return testing::process_is_gone(pid); });
    EXPECT_TRUE(gone) << "grandchild " << pid << " still runs";
    if (!gone) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace zyr::process
