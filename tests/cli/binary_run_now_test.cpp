// `jobs run-now` run by the real binary: the job's own hooks run around the
// transfer, the run is stored in job_runs and reported to the fake dashboard.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands_test_support.hpp"
#include "fault_injection.hpp"
#include "json/reader.hpp"
#include "log_assertions.hpp"
#include "peers/fake_dashboard.hpp"
#include "running_agent.hpp"
#include "support/conditions.hpp"

namespace zyr::cli {
namespace {

using testing::AgentBinary;
using testing::contains_in_order;
using testing::lines_of;
using testing::open_agent_db;
using testing::query_rows;
using testing::RunningAgent;
using testing::write_agent_config;
using zyr::testing::json_answer;
using zyr::testing::process_group_is_gone;
using zyr::testing::process_is_gone;
using zyr::testing::read_file;
using zyr::testing::wait_until;
using zyr::testing::write_file;

// A job stored through `jobs create`, with hooks set in its row afterwards.
std::string create_job(AgentBinary& agent, const std::string& source, const std::string& destination,
                       const std::string& hooks_json, int max_retries = 0) {
  // The job goes in through the binary's own `jobs create`, so its row has the shape that command
  // writes. Only the hooks column is changed afterwards. The retry count comes from `max_retries`
  // and the backoff is fixed at 0.
  auto run = agent.run({"jobs", "create", "-s", source, "-d", destination, "--schedule", "oneshot",
                        "--max-retries", std::to_string(max_retries), "--retry-backoff-ms", "0"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  auto db = open_agent_db(agent);
  // The query has no WHERE clause, so the helper needs a fresh agent database holding exactly one
  // job. With any other count it records a failure and returns an empty id, which every caller
  // checks with ASSERT_FALSE(id.empty()).
  const auto ids = query_rows(db, "SELECT id FROM jobs");
  EXPECT_EQ(ids.size(), 1u);
  if (ids.size() != 1) return "";
  // `hooks_json` is pasted between single quotes with no escaping, so callers must pass JSON that
  // has no single quote in it. The UPDATE has no WHERE clause and sets the one job row checked
  // above.
  testing::exec_sql(db, "UPDATE jobs SET hooks = '" + hooks_json + "'");
  return ids[0][0];
}

// Hooks that write the status they were given into marker files in `folder`.
std::string marker_hooks(const std::filesystem::path& folder) {
  // Each hook echoes `$ZYR_STATUS` into a file named after its stage. The shell running the hook
  // expands the variable, not this code. The tests then read `pre`, `post` and `failure` to learn
  // which hooks ran and with which status.
  const std::string f = folder.string();
  return R"({"pre_transfer":"echo $ZYR_STATUS > )" + f + R"(/pre","post_transfer":"echo $ZYR_STATUS > )" + f +
         R"(/post","on_failure":"echo $ZYR_STATUS > )" + f + R"(/failure"})";
}

// Writes an executable /bin/sh script at `path` running `body`.
void write_script(const std::filesystem::path& path, const std::string& body) {
  // The shebang line lets the agent run the script by its path alone. owner_all sets the mode to
  // 0700, so the file can be executed as a hook command.
  write_file(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Script lines that write `words` (expanded by the shell) to `marker`, which
// appears whole.
std::string publish(const std::filesystem::path& marker, const std::string& words) {
  // The text goes to `<marker>.part` and is then renamed, and a rename within one folder is
  // atomic. A test that polls exists(marker) therefore never reads half the text. For example,
  // publish("/t/m", "$$") yields "echo $$ > /t/m.part\nmv /t/m.part /t/m\n".
  return "echo " + words + " > " + marker.string() + ".part\nmv " + marker.string() + ".part " +
         marker.string() + "\n";
}

TEST(JobsRunNow, RunsTheJobWithItsHooksAndRecordsTheRunTwice) {
  auto dashboard = zyr::testing::FakeDashboard::start();
  ASSERT_TRUE(dashboard) << dashboard.error();
  AgentBinary agent;
  write_agent_config(agent, testing::DashboardSettings{(*dashboard)->url()});
  // The answer scripted here only serves the `jobs create` step: a POST to /api/agents/jobs gets a
  // 500. create_job still insists on exit status 0, so a refusal from the dashboard there does not
  // stop the job being stored locally.
  ASSERT_TRUE((*dashboard)->script({json_answer("POST", "/api/agents/jobs", R"({"success":false})", 500)}));
  const auto source = agent.temp() / "source.txt";
  const auto destination = agent.temp() / "destination.txt";
  write_file(source, "payload");
  const std::string id =
      create_job(agent, source.string(), destination.string(), marker_hooks(agent.temp().path()));
  ASSERT_FALSE(id.empty());

  // The dashboard is reset before run-now's answers are scripted, so the two requests read at the
  // end belong to run-now alone.
  ASSERT_TRUE((*dashboard)->reset());
  ASSERT_TRUE((*dashboard)
                  ->script({
                      // The run id the POST hands back, "run-7", must reappear in the PATCH path
                      // below. That is how the test sees the dashboard's id carried from the run's
                      // creation to its completion.
                      json_answer("POST", "/api/jobs/" + id + "/runs",
                                  R"({"success":true,"data":{"run":{"id":"run-7"}}})"),
                      json_answer("PATCH", "/api/jobs/" + id + "/runs/run-7", R"({"success":true})"),
                  }));
  auto run = agent.run({"jobs", "run-now", "--id", id});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const auto lines = lines_of(run.out);
  // stdout must hold exactly these three lines: the start, the dashboard run id, and completion
  // with the local run id.
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_EQ(lines[0], "Running job " + id + " immediately...");
  EXPECT_EQ(lines[1], "Job run created on dashboard: run-7");
  ASSERT_TRUE(lines[2].starts_with("Job completed successfully. Run ID: "));
  // The local run id is the last 36 characters of the line, the length of a hyphenated UUID (32
  // hex digits plus 4 hyphens). It differs from the dashboard's "run-7" and must equal the id
  // stored in job_runs below.
  const std::string run_id = lines[2].substr(lines[2].size() - 36);

  EXPECT_EQ(read_file(destination), "payload");
  // The pre-transfer hook sees status "queued" and the post-transfer hook sees "completed", so
  // ZYR_STATUS is set per stage. No `failure` file exists because on_failure did not run.
  EXPECT_EQ(read_file(agent.temp() / "pre"), "queued\n");
  EXPECT_EQ(read_file(agent.temp() / "post"), "completed\n");
  EXPECT_FALSE(std::filesystem::exists(agent.temp() / "failure"));

  auto db = open_agent_db(agent);
  // `completed_at IS NOT NULL` turns the timestamp into "1" or "0", so the row can be compared
  // exactly. A SQL NULL comes back as the text "NULL", as the error_message column shows.
  const auto runs =
      query_rows(db, "SELECT id, job_id, status, error_message, completed_at IS NOT NULL FROM job_runs");
  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{run_id, id, "success", "NULL", "1"}}));

  auto requests = (*dashboard)->requests(2);
  ASSERT_TRUE(requests);
  ASSERT_EQ(requests->size(), 2u);
  EXPECT_EQ((*requests)[0].method, "POST");
  EXPECT_EQ((*requests)[1].method, "PATCH");
  EXPECT_EQ((*requests)[1].path, "/api/jobs/" + id + "/runs/run-7");
  EXPECT_EQ((*requests)[1].header("X-API-Key"), testing::kApiKey);
  // Only the PATCH body is checked, as parsed JSON so key order and spacing do not matter. It must
  // carry just the completed status, and the request must send the configured API key.
  EXPECT_EQ(json::parse((*requests)[1].body), json::parse(R"({"status":"completed"})"));
}

TEST(JobsRunNow, UnknownJobIsCreatedOnTheDashboardThenMarkedFailed) {
  auto dashboard = zyr::testing::FakeDashboard::start();
  ASSERT_TRUE(dashboard) << dashboard.error();
  ASSERT_TRUE(
      (*dashboard)
          ->script({
              // No job "nope" exists locally, yet a dashboard run is still asked for and answered
              // with "r1". The failure is then reported through a PATCH on that run.
              json_answer("POST", "/api/jobs/nope/runs", R"({"success":true,"data":{"run":{"id":"r1"}}})"),
              json_answer("PATCH", "/api/jobs/nope/runs/r1", R"({"success":true})"),
          }));
  AgentBinary agent;
  write_agent_config(agent, testing::DashboardSettings{(*dashboard)->url()});
  auto run = agent.run({"jobs", "run-now", "-i", "nope"});
  // An unknown job makes run-now exit 1 after printing both stdout lines, and nothing is written
  // to job_runs.
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "Running job nope immediately...\nJob run created on dashboard: r1\n");
  // The failure reaches stderr twice: once as "Job failed:" and once in the final "Error:" line,
  // which wraps the message in quotes inside another message.
  EXPECT_EQ(run.err, "Job failed: Job nope not found\nError: \"Job execution failed: Job nope not found\"\n");
  auto requests = (*dashboard)->requests(2);
  ASSERT_TRUE(requests);
  ASSERT_EQ(requests->size(), 2u);
  EXPECT_EQ(json::parse((*requests)[1].body),
            json::parse(R"({"status":"failed","errorMessage":"Job nope not found"})"));
  auto db = open_agent_db(agent);
  EXPECT_TRUE(query_rows(db, "SELECT id FROM job_runs").empty());
}

TEST(JobsRunNow, FailedTransferIsStoredAsAFailedRun) {
  AgentBinary agent;
  // There are no dashboard settings here, so run-now prints only its first line and the "created
  // on dashboard" line never appears.
  write_agent_config(agent);
  // The source file `missing` is never written, so the transfer fails. The exact error text is not
  // fixed here: it is read back from stderr and compared with the stored error_message.
  const std::string id = create_job(agent, (agent.temp() / "missing").string(),
                                    (agent.temp() / "out").string(), marker_hooks(agent.temp().path()));
  ASSERT_FALSE(id.empty());
  auto run = agent.run({"jobs", "run-now", "--id", id});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "Running job " + id + " immediately...\n");
  const auto err = lines_of(run.err);
  ASSERT_EQ(err.size(), 2u) << run.err;
  ASSERT_TRUE(err[0].starts_with("Job failed: ")) << err[0];
  const std::string failure = err[0].substr(std::string("Job failed: ").size());
  EXPECT_EQ(err[1], "Error: \"Job execution failed: " + failure + "\"");
  // The on_failure hook ran with status "failed".
  EXPECT_EQ(read_file(agent.temp() / "failure"), "failed\n");

  auto db = open_agent_db(agent);
  const auto runs = query_rows(db, "SELECT job_id, status, error_message FROM job_runs");
  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{id, "failed", failure}}));
}

TEST(JobsRunNow, UnreachableDashboardOnlyWarnsAndTheJobStillRuns) {
  std::string closed_url;
  {
    // The dashboard lives only inside this block. When the block ends it is destroyed, leaving
    // `closed_url` naming a server that no longer runs.
    auto dashboard = zyr::testing::FakeDashboard::start();
    ASSERT_TRUE(dashboard) << dashboard.error();
    closed_url = (*dashboard)->url();
  }
  AgentBinary agent;
  write_agent_config(agent);
  const auto source = agent.temp() / "in";
  write_file(source, "x");
  // The job is created while the config has no dashboard, and "null" is stored as the hooks value,
  // so the run has no hooks at all.
  const std::string id = create_job(agent, source.string(), (agent.temp() / "out").string(), "null");
  // The config is rewritten to point at the closed URL only after the job exists, so only run-now
  // meets the unreachable dashboard.
  write_agent_config(agent, testing::DashboardSettings{closed_url});
  auto run = agent.run({"jobs", "run-now", "--id", id});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(
      run.err.starts_with("Warning: Failed to create job run on dashboard: Failed to create job run: "))
      << run.err;
  // Two stdout lines are expected: the start and the completion, with no dashboard run line
  // between them.
  EXPECT_EQ(lines_of(run.out).size(), 2u) << run.out;
  EXPECT_EQ(read_file(agent.temp() / "out"), "x");
}

// An interrupted run-now ends its hook with everything the hook started: here
// a shell that leaves a grandchild writing its pid and then sleeping.
TEST(JobsRunNow, ASignalEndsTheHookAndWhatItStarted) {
  // Each signal gets a fresh AgentBinary with its own temporary folder and database, so the two
  // iterations share no state.
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number == SIGINT ? "SIGINT" : "SIGTERM");
    AgentBinary agent;
    write_agent_config(agent);
    const auto source = agent.temp() / "source.txt";
    write_file(source, "payload");
    const std::string pid_file = (agent.temp() / "grandchild").string();
    // The hook text is JSON inside a C++ raw string. JSON decoding turns \" into " and \\$ into
    // \$. The outer shell then turns \$ into $ inside its double quotes, so `echo $$` reaches the
    // inner `sh -c` and writes that shell's own pid. `exec sleep` keeps that pid for the sleep.
    // The trailing `; echo x` keeps the outer shell waiting, so the sleep stays a grandchild of
    // the agent.
    const std::string hook = R"(sh -c \"echo \\$\\$ > )" + pid_file + R"(.part; mv )" + pid_file +
                             R"(.part )" + pid_file + R"(; exec sleep 4242\"; echo x)";
    const std::string id = create_job(agent, source.string(), (agent.temp() / "out.txt").string(),
                                      R"({"pre_transfer":")" + hook + R"("})");
    ASSERT_FALSE(id.empty());

    RunningAgent running({"jobs", "run-now", "--id", id}, testing::agent_environment(agent.home()),
                         agent.temp().path());
    // The rename inside the hook makes the pid file appear whole, so the stoi below reads a
    // complete number.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(pid_file); })) << running.err();
    const pid_t grandchild = std::stoi(read_file(pid_file));
    running.send_signal(signal_number);

    const auto status = running.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "run-now did not end";
    // 128 plus the signal number is the usual exit status for an end by signal, for example 130
    // for SIGINT (2) and 143 for SIGTERM (15).
    EXPECT_EQ(*status, 128 + signal_number) << running.err();
    const bool gone = wait_until([&] { return process_is_gone(grandchild); });
    EXPECT_TRUE(gone) << "the hook's grandchild " << grandchild << " still runs";
    // If the check failed, the grandchild is killed here so a `sleep 4242` does not outlive the
    // test.
    if (!gone) ::kill(grandchild, SIGKILL);
    // The signal arrives during the pre-transfer hook, so the destination is never written.
    EXPECT_FALSE(std::filesystem::exists(agent.temp() / "out.txt"));
  }
}

// A hook whose output the agent cannot read (every read of a pipe fails) is
// ended with SIGKILL rather than waited for, and the job runs on without it.
TEST(JobsRunNow, AHookWhoseOutputCannotBeReadIsEndedAtOnce) {
  AgentBinary agent;
  write_agent_config(agent);
  const auto source = agent.temp() / "source.txt";
  const auto destination = agent.temp() / "destination.txt";
  write_file(source, "payload");
  const auto marker = agent.temp() / "hook-running";
  // The script sets `trap '' TERM` before it execs sleep. An ignored signal stays ignored across
  // exec, so the pid in the marker belongs to a sleep that SIGTERM cannot end; only SIGKILL can.
  const auto hook = agent.temp() / "pre-hook.sh";
  // Writes its pid, then output to read, then sleeps with SIGTERM ignored.
  write_script(hook, "trap '' TERM\n" + publish(marker, "$$") + "echo x\nexec sleep 4242\n");
  const std::string id = create_job(agent, source.string(), destination.string(),
                                    R"({"pre_transfer":")" + hook.string() + R"("})");
  ASSERT_FALSE(id.empty());

  // The agent's usual environment gets the fault settings added on top, and their trace goes to a
  // file in the test's temporary folder.
  const auto env =
      testing::with_entries(testing::agent_environment(agent.home()),
                            testing::fault_environment({"pipe:"}, "read:*:EIO", agent.temp() / "trace"));
  RunningAgent running({"jobs", "run-now", "--id", id}, env, agent.temp().path());
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(marker); })) << running.err();
  const pid_t hook_pid = std::stoi(read_file(marker));

  const auto status = running.wait_exit(std::chrono::seconds(60));
  // The hook is killed before any ASSERT, because an ASSERT returns from the test and would leave
  // the sleep running.
  const bool gone = wait_until([&] { return process_is_gone(hook_pid); });
  if (!gone) ::kill(hook_pid, SIGKILL);
  ASSERT_TRUE(status.has_value()) << "run-now waited for the hook";
  EXPECT_TRUE(gone) << "the hook " << hook_pid << " still runs";
  // A failed hook does not fail the job: run-now exits 0 and the payload is still copied.
  EXPECT_EQ(*status, 0) << running.err();
  EXPECT_EQ(read_file(destination), "payload");
}

// A signal that reaches run-now after its transfer's commit leaves the run to
// be recorded as delivered, but ends the post-transfer hook that runs then,
// with everything in its process group: a hook that waits for a child of its
// own, and one that also ignores SIGTERM (both then go only by SIGKILL).
TEST(JobsRunNow, ASignalEndsThePostTransferHookAndTheRunIsStoredAsDelivered) {
  struct Case {
    const char* name;
    const char* shell_prelude;  // the hook's first line after the shebang
    int signal_number;
  };
  // Every pairing of the two signals with the two hook kinds is run, with and without SIGTERM
  // ignored, so each stop path meets a hook that only SIGKILL can end.
  const Case cases[] = {
      {"sleeping hook, SIGINT", "", SIGINT},
      {"sleeping hook, SIGTERM", "", SIGTERM},
      {"hook ignoring SIGTERM, SIGINT", "trap '' TERM", SIGINT},
      {"hook ignoring SIGTERM, SIGTERM", "trap '' TERM", SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentBinary agent;
    write_agent_config(agent);
    const auto source = agent.temp() / "source.txt";
    const auto destination = agent.temp() / "destination.txt";
    write_file(source, "payload");
    // The marker names the hook's group (the hook's own pid) and its child,
    // and appears whole once both run.
    const auto marker = agent.temp() / "hook-running";
    const auto hook = agent.temp() / "post-hook.sh";
    // The script puts a `sleep 1000` in the background and publishes the shell's pid with `$!`,
    // the child's pid. It then runs `wait`, which keeps the shell alive as long as the child.
    write_script(hook,
                 std::string(c.shell_prelude) + "\nsleep 1000 &\n" + publish(marker, "\"$$ $!\"") + "wait\n");
    const std::string id = create_job(agent, source.string(), destination.string(),
                                      R"({"post_transfer":")" + hook.string() + R"("})");
    ASSERT_FALSE(id.empty());

    std::vector<std::string> env = testing::agent_environment(agent.home());
    // NO_COLOR=1 keeps color codes out of the log lines on stdout, so the plain WARN text below
    // can be matched as a substring.
    env.push_back("NO_COLOR=1");
    RunningAgent running({"jobs", "run-now", "--id", id}, env, agent.temp().path());
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(marker); }))
        << running.out() << running.err();
    // Both pids must be above zero before any kill. kill(-0, ...) would signal the test's own
    // process group, so a failed parse leaving 0 must stop the test first.
    pid_t group = 0, child = 0;
    std::istringstream(read_file(marker)) >> group >> child;
    ASSERT_GT(group, 0);
    ASSERT_GT(child, 0);
    running.send_signal(c.signal_number);

    const auto status = running.wait_exit(std::chrono::seconds(30));
    const bool gone = wait_until([&] { return process_group_is_gone(group) && process_is_gone(child); });
    // kill(-group) sends SIGKILL to every process in the hook's group. It runs before the ASSERTs
    // when anything survived or run-now did not end.
    if (!gone || !status) ::kill(-group, SIGKILL);
    ASSERT_TRUE(status.has_value()) << "run-now did not end";
    // The exit status still reports the signal, while the database below records a successful run,
    // because the signal came after the transfer's commit.
    EXPECT_EQ(*status, 128 + c.signal_number) << running.err();
    EXPECT_TRUE(gone) << "the hook's group " << group << " still runs";

    EXPECT_EQ(read_file(destination), "payload");
    const auto lines = lines_of(running.out());
    ASSERT_FALSE(lines.empty());
    const std::string& last = lines.back();
    ASSERT_TRUE(last.starts_with("Job completed successfully. Run ID: ")) << running.out();
    // This is the same 36-character UUID read as in the first test. It must match the stored
    // job_runs.id.
    const std::string run_id = last.substr(last.size() - 36);
    // The hook's warning must appear before the completion line, which shows the hook was stopped
    // before the run was reported.
    EXPECT_TRUE(contains_in_order(running.out(),
                                  {" WARN zyr_agent::jobs::executor: Post-transfer hook ended by the stop",
                                   "Job completed successfully. Run ID: "}));
    EXPECT_EQ(running.err(), "");

    auto db = open_agent_db(agent);
    const auto runs = query_rows(db, "SELECT id, job_id, status, error_message FROM job_runs");
    EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{run_id, id, "success", "NULL"}}));
  }
}

}  // namespace
}  // namespace zyr::cli
