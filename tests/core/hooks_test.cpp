/*
 * Checks the hook runner end to end. build_hook_env turns a transfer's id, paths, status and byte
 * count into five ZYR_ variables. run_hook starts a command with those variables and returns its
 * exit code and decoded output. The per-hook operations pick one command from records::JobHooks
 * and map the run to a HookOutcome. Each coroutine is driven to completion by Runtime::block_on,
 * with shell scripts in a TempDir as hooks and marker files as proof of what the child saw or did.
 * The stop test shares one HookStop between the awaiting task and a separate requester thread.
 */
#include "core/hooks.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/conditions.hpp"
#include "support/temp_dir.hpp"

namespace zyr::core {
namespace {

using runtime::Runtime;
using runtime::Task;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A shell script made executable, for hooks that are run directly.
std::string make_script(const std::filesystem::path& path, const std::string& body) {
  // The shebang lets the file be executed directly with no shell in between. owner_all replaces
  // the mode with read, write and execute for the owner only.
  write_file(path, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

HookEnv sample_env() {
  // The values match the pre-transfer hook's expected "queued 0", and the id is already lowercase,
  // so outputs can be compared with it as written.
  return build_hook_env("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "/src", "/dst", "queued", 0);
}

std::expected<HookOutput, std::string> run(Runtime& rt, std::string command, HookEnv env = sample_env()) {
  // A null stop pointer means no stop can be requested. block_on waits for the coroutine and
  // yields either the captured output or the text of the start error.
  return rt.block_on(run_hook(std::move(command), std::move(env), nullptr));
}

TEST(BuildHookEnv, HoldsExactlyTheFiveVariables) {
  struct Case {
    std::string id, source, dest, status;
    std::uint64_t bytes;
    std::string id_seen, bytes_seen;
  };
  // Each case pairs inputs with the text the variables must hold. An uppercase id comes out
  // lowercase, and the byte count is printed in decimal up to UINT64_MAX = 18446744073709551615.
  // Paths pass through unchanged, including empty ones, ones with spaces and one with a raw byte.
  const std::vector<Case> cases = {
      {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "/data/in.csv", "/data/out.csv", "queued", 0,
       "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "0"},
      {"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", "rel/a b", "sftp dest/\xff", "completed", 1048576,
       "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "1048576"},
      {"ffffffff-ffff-4fff-bfff-ffffffffffff", "", "", "failed", UINT64_MAX,
       "ffffffff-ffff-4fff-bfff-ffffffffffff", "18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const HookEnv env = build_hook_env(c.id, c.source, c.dest, c.status, c.bytes);
    const HookEnv expected = {{"ZYR_TRANSFER_ID", c.id_seen},
                              {"ZYR_SOURCE_PATH", c.source},
                              {"ZYR_DEST_PATH", c.dest},
                              {"ZYR_STATUS", c.status},
                              {"ZYR_BYTES_TRANSFERRED", c.bytes_seen}};
    // Comparing the whole HookEnv means an extra or missing variable fails just as a wrong value
    // does.
    EXPECT_EQ(env, expected);
  }
}

// Text containing a space, "|" or ">" is handed whole to sh -c. Any other text is executed as a
// single program path with no arguments, so a "$" or other shell character alone does not bring in
// the shell.
TEST(RunHook, ChoosesTheShellOnlyForSpaceBarOrGreaterThan) {
  TempDir dir;
  // args.sh prints its argument count and then each argument, each followed by "|". So "0|" means
  // no arguments reached it, and "1|a  b|" means one argument with both spaces kept.
  const std::string args_script = make_script(dir / "args.sh", "printf '%s|' \"$#\" \"$@\"");
  // A "$" in the name: found only when the text is not given to a shell.
  const std::string dollar_script = make_script(dir / "hook$x.sh", "printf direct");
  const std::string marker = (dir / "marker").string();
  struct Case {
    std::string command;
    std::string out;
  };
  const std::vector<Case> cases = {
      {args_script, "0|"},                   // direct, no arguments
      {args_script + " one", "1|one|"},      // sh -c with the whole text
      {args_script + " 'a  b'", "1|a  b|"},  // words split by the shell alone
      {dollar_script, "direct"},             // "$" alone does not lead to the shell
      {"echo|cat", "\n"},                    // "|" without a space
      {"echo>" + marker, ""},                // ">" without a space
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto output = run(rt, c.command);
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_EQ(output->stdout_text, c.out);
    EXPECT_EQ(output->exit_code, 0);
  }
  // The ">" case ran echo through the shell, whose redirect put echo's newline into the marker, so
  // that command's stdout stayed empty.
  EXPECT_EQ(read_file(marker), "\n");
}

TEST(RunHook, ReportsACommandThatCannotStart) {
  TempDir dir;
  write_file(dir / "plain.txt", "echo never\n");
  // Text without a space, "|" or ">" is executed directly, so an empty name, a tab-joined word and
  // "true;false" each fail as a missing program with the OS error text. A lone space goes to the
  // shell and succeeds. A file written without the execute bit fails with error 13.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "No such file or directory (os error 2)"},
      {"printf\thi", "No such file or directory (os error 2)"},  // a tab is part of the name
      {"true;false", "No such file or directory (os error 2)"},
      {" ", ""},  // through the shell: an empty script succeeds
      {(dir / "plain.txt").string(), "Permission denied (os error 13)"},
  };
  Runtime rt(2);
  for (const auto& [command, error] : cases) {
    SCOPED_TRACE(command);
    const auto output = run(rt, command);
    // An empty expected error marks a case that must start and exit 0.
    if (error.empty()) {
      ASSERT_TRUE(output.has_value()) << output.error();
      EXPECT_EQ(output->exit_code, 0);
    } else {
      ASSERT_FALSE(output.has_value());
      EXPECT_EQ(output.error(), error);
    }
  }
}

TEST(RunHook, TheChildSeesTheHookVariablesOverTheInheritedOnes) {
  // The child inherits this process's environment. The hook's own ZYR_STATUS must override the
  // stale value, while an unrelated variable must still reach the child.
  ASSERT_EQ(::setenv("ZYR_STATUS", "stale", 1), 0);
  ASSERT_EQ(::setenv("ZYR_HOOK_TEST_INHERITED", "kept", 1), 0);
  TempDir dir;
  const std::string marker = (dir / "env.txt").string();
  Runtime rt(2);
  const auto output =
      run(rt,
          "printf '%s\\n' \"$ZYR_TRANSFER_ID\" \"$ZYR_SOURCE_PATH\" \"$ZYR_DEST_PATH\" \"$ZYR_STATUS\" "
          "\"$ZYR_BYTES_TRANSFERRED\" \"$ZYR_HOOK_TEST_INHERITED\" \"$PWD\" > " +
              marker,
          build_hook_env("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", "/in/a b.txt", "/out/", "completed", 42));
  ::unsetenv("ZYR_STATUS");
  ::unsetenv("ZYR_HOOK_TEST_INHERITED");
  ASSERT_TRUE(output.has_value()) << output.error();
  // The expected lines are the lowercased id, both paths unchanged, the status, 42 in decimal, the
  // inherited value, and PWD equal to the test's current directory. Together they show the hook
  // runs in the caller's working directory.
  EXPECT_EQ(read_file(marker),
            "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\n/in/a b.txt\n/out/\ncompleted\n42\nkept\n" +
                std::filesystem::current_path().string() + "\n");
}

TEST(RunHook, ReportsExitCodesAndDecodesOutputLossily) {
  const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string command;
    std::string out, err;
    std::int32_t exit_code;
  };
  // Invalid bytes in either stream become U+FFFD, while a valid two-byte sequence passes through
  // intact. A shell that kills itself with SIGKILL reports 128 plus the signal number as its exit
  // code.
  const std::vector<Case> cases = {
      {"exit 3", "", "", 3},
      {"printf 'a\\377b'; printf '\\300z' >&2; exit 1", "a" + kReplacement + "b", kReplacement + "z", 1},
      {"printf 'caf\\303\\251'", "caf\xC3\xA9", "", 0},
      {"kill -KILL $$", "", "", 128 + 9},
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto output = run(rt, c.command);
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_EQ(output->stdout_text, c.out);
    EXPECT_EQ(output->stderr_text, c.err);
    EXPECT_EQ(output->exit_code, c.exit_code);
  }
}

TEST(RunHook, AHookWritingMuchFinishesWithItsOutputCapped) {
  Runtime rt(2);
  // Each stream receives 5242880 bytes. Exiting 0 shows the child was never left blocked on a full
  // pipe, and each captured text is cut to kHookOutputCapBytes.
  const auto output = run(rt, "head -c 5242880 /dev/zero | tr '\\0' a; head -c 5242880 /dev/zero >&2");
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(output->stdout_text, std::string(kHookOutputCapBytes, 'a'));
  EXPECT_EQ(output->stderr_text.size(), kHookOutputCapBytes);
  EXPECT_EQ(output->exit_code, 0);
}

using PerHookOperation = Task<HookOutcome> (*)(records::JobHooks, std::string, std::string, std::string,
                                               HookStopPtr);

// Gives run_post_transfer_hook the same signature as the other two operations by fixing the byte
// count at 42, which the "post" row then expects in ZYR_BYTES_TRANSFERRED.
Task<HookOutcome> post_with_bytes(records::JobHooks hooks, std::string id, std::string source,
                                  std::string dest, HookStopPtr stop) {
  return run_post_transfer_hook(std::move(hooks), std::move(id), std::move(source), std::move(dest), 42,
                                std::move(stop));
}

// Ties an operation to the JobHooks member it reads, through a pointer to member so a test can set
// only that command. It also holds the "status bytes" text that operation must export.
struct PerHook {
  std::string name;
  PerHookOperation operation;
  std::optional<std::string> records::JobHooks::*command;
  std::string env_seen;  // ZYR_STATUS and ZYR_BYTES_TRANSFERRED
};

const std::vector<PerHook>& per_hooks() {
  // A function-local static, built on the first call and shared by every test below.
  static const std::vector<PerHook> hooks = {
      {"pre", run_pre_transfer_hook, &records::JobHooks::pre_transfer, "queued 0"},
      {"post", post_with_bytes, &records::JobHooks::post_transfer, "completed 42"},
      {"failure", run_on_failure_hook, &records::JobHooks::on_failure, "failed 0"},
  };
  return hooks;
}

HookOutcome run_op(Runtime& rt, const PerHook& hook, const records::JobHooks& hooks,
                   HookStopPtr stop = nullptr) {
  // The id is passed in uppercase so each operation's lowercasing can be checked in the marker.
  return rt.block_on(
      hook.operation(hooks, "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", "/src", "/dst", std::move(stop)));
}

TEST(PerHookOperations, RunTheirOwnCommandWithTheirStatusAndCount) {
  Runtime rt(2);
  for (const auto& hook : per_hooks()) {
    SCOPED_TRACE(hook.name);
    TempDir dir;
    const std::string marker = (dir / "seen").string();
    records::JobHooks hooks;
    // The other two commands would leave a different marker if they ran.
    hooks.pre_transfer = hooks.post_transfer = hooks.on_failure =
        "printf wrong > " + (dir / "other").string();
    // Assigning through the pointer to member replaces only this operation's command, leaving the
    // other two as writers of the "other" marker.
    hooks.*hook.command =
        "printf '%s %s %s' \"$ZYR_STATUS\" \"$ZYR_BYTES_TRANSFERRED\" \"$ZYR_TRANSFER_ID\" > " + marker;
    // A command that exits 0 maps to NothingToReport.
    EXPECT_EQ(run_op(rt, hook, hooks), HookOutcome(NothingToReport{}));
    EXPECT_EQ(read_file(marker), hook.env_seen + " 0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    EXPECT_FALSE(std::filesystem::exists(dir / "other"));
  }
}

TEST(PerHookOperations, MapTheResultToAnOutcome) {
  struct Case {
    std::optional<std::string> command;
    HookOutcome outcome;
  };
  // An absent command and exit 0 both give NothingToReport. A nonzero exit keeps its code whatever
  // was printed. A command that cannot start, the empty string included, becomes NotRun with the
  // OS error text.
  const std::vector<Case> cases = {
      {std::nullopt, NothingToReport{}},
      {"exit 0", NothingToReport{}},
      {"echo printed; exit 3", NonZeroExit{3}},
      {"exit 255", NonZeroExit{255}},
      {"zyr-no-such-hook-program", NotRun{"No such file or directory (os error 2)"}},
      {"", NotRun{"No such file or directory (os error 2)"}},
  };
  Runtime rt(2);
  for (const auto& hook : per_hooks()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(hook.name + ": " + c.command.value_or("(absent)"));
      records::JobHooks hooks;
      hooks.*hook.command = c.command;
      EXPECT_EQ(run_op(rt, hook, hooks), c.outcome);
    }
  }
}

TEST(PerHookOperations, AnAbsentCommandStartsNoProcess) {
  TempDir dir;
  records::JobHooks hooks;
  const std::string writer = "printf ran > " + (dir / "ran").string();
  // Only the operation under test has no command, while the other members hold a writer. Starting
  // any process would therefore leave the "ran" file.
  hooks.post_transfer = writer;
  hooks.on_failure = writer;
  Runtime rt(2);
  EXPECT_EQ(rt.block_on(run_pre_transfer_hook(hooks, "id", "/src", "/dst", nullptr)),
            HookOutcome(NothingToReport{}));
  // Resetting to an empty JobHooks clears both writers, so only pre_transfer is set for the next
  // two calls.
  hooks = {};
  hooks.pre_transfer = writer;
  EXPECT_EQ(rt.block_on(run_post_transfer_hook(hooks, "id", "/src", "/dst", 1, nullptr)),
            HookOutcome(NothingToReport{}));
  EXPECT_EQ(rt.block_on(run_on_failure_hook(hooks, "id", "/src", "/dst", nullptr)),
            HookOutcome(NothingToReport{}));
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

// A stop requested while a hook runs ends the hook's whole group, one that
// ignores SIGTERM included, without an abort of the awaiting task; a hook
// started after the stop is ended as well.
TEST(PerHookOperations, ARequestedStopEndsTheHookAndItsGroup) {
  Runtime rt(2);
  for (const auto& hook : per_hooks()) {
    for (const bool ignores_term : {false, true}) {
      SCOPED_TRACE(hook.name + (ignores_term ? ", ignoring SIGTERM" : ""));
      TempDir dir;
      const auto marker = dir / "running";
      records::JobHooks hooks;
      // The script backgrounds a sleep, then records its own pid ($$) and the sleep's pid ($!).
      // The test treats the first as the id of the hook's process group. Writing to .part and then
      // renaming makes the marker appear complete, so the requester never reads half a line. "trap
      // '' TERM" makes the shell ignore SIGTERM.
      hooks.*hook.command = make_script(
          dir / "hook.sh", std::string(ignores_term ? "trap '' TERM\n" : "") +
                               "sleep 1000 &\necho \"$$ $!\" > " + marker.string() + ".part\nmv " +
                               marker.string() + ".part " + marker.string() + "\nwait");
      auto stop = std::make_shared<HookStop>();
      // The requester waits for the marker so the stop arrives while the hook is surely running.
      std::thread requester([&] {
        if (testing::wait_until([&] { return std::filesystem::exists(marker); })) stop->request();
      });
      const HookOutcome outcome = run_op(rt, hook, hooks, stop);
      // Joined before any assertion can return, because the thread captures locals by reference.
      requester.join();
      EXPECT_EQ(outcome, HookOutcome(HookStopped{}));
      pid_t group = 0, child = 0;
      std::istringstream(read_file(marker)) >> group >> child;
      ASSERT_GT(group, 0);
      const bool gone = testing::wait_until(
          [&] { return testing::process_group_is_gone(group) && testing::process_is_gone(child); });
      // A negative pid signals the whole group, so leftover processes do not outlive the test even
      // when the check fails.
      if (!gone) ::kill(-group, SIGKILL);
      EXPECT_TRUE(gone) << "the hook's group " << group << " still runs";

      // The same stop, already requested, is reused. A hook started after the request must also
      // end as HookStopped.
      EXPECT_EQ(run_op(rt, hook, hooks, stop), HookOutcome(HookStopped{}));
    }
  }
}

}  // namespace
}  // namespace zyr::core
