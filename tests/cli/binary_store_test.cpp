// The store as the binary uses it: what a fresh store and one run cost in
// flushes (traced by the tests' fault library), an interrupted or failed
// flush, a kill while a fresh store is made, commands committing to one store
// at once, commits beside another program's reader, reads beside its writer,
// a store that cannot be written, and another user changing the data
// folder's name while a store is made.

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands_test_support.hpp"
#include "db/database.hpp"
#include "fault_injection.hpp"
#include "process_runner.hpp"
#include "running_agent.hpp"
#include "support/as_user.hpp"
#include "support/conditions.hpp"

namespace zyr::cli::testing {
namespace {

namespace fs = std::filesystem;
using zyr::testing::wait_until;
using zyr::testing::write_file;

ProcessResult run_with(const AgentBinary& agent, const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> argv = {ZYR_AGENT_CLI_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, with_entries(agent.env(), extra_env));
}

std::vector<std::string> create_args(const fs::path& source, const fs::path& destination) {
  return {"jobs",    "create",        "-s", source.string(),      "-d", destination.string(), "--schedule",
          "oneshot", "--max-retries", "0",  "--retry-backoff-ms", "0"};
}

// The flushes (fsync, fdatasync) of `calls` on paths under `prefix`.
int flushes(const std::vector<TracedCall>& calls, const fs::path& prefix) {
  int count = 0;
  for (const TracedCall& call : calls) {
    if ((call.name == "fsync" || call.name == "fdatasync") && call.path.starts_with(prefix.string())) ++count;
  }
  return count;
}

// The calls of a fault library trace that a rule struck, as "name path".
std::vector<std::string> struck_calls(const fs::path& trace) {
  std::vector<std::string> struck;
  for (const TracedCall& call : read_trace(trace))
    if (call.struck) struck.push_back(call.name + " " + call.path);
  return struck;
}

class BinaryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    write_agent_config(agent_);
    fs::create_directories(out());
    write_file(source(), std::string(4096, 's'));
  }

  fs::path data() const { return agent_database(agent_).parent_path(); }
  fs::path out() const { return agent_.temp() / "out"; }
  fs::path source() const { return agent_.temp() / "source.bin"; }

  AgentBinary agent_;
};

TEST_F(BinaryStore, AFreshStoreAndOneRunCostFewFlushes) {
  const fs::path create_trace = agent_.temp() / "create.trace";
  const auto created = run_with(agent_, create_args(source(), out() / "copy.bin"),
                                fault_environment({data()}, "", create_trace));
  ASSERT_EQ(created.exit_status, 0) << created.err;
  // The new file's header, the schema in one commit, the job in another; on
  // the old form each schema step was a commit of its own. The new file is in
  // the log's mode before its first write: no rollback journal is ever made.
  const auto create_calls = read_trace(create_trace);
  const int fresh = flushes(create_calls, data());
  EXPECT_GE(fresh, 2);
  EXPECT_LE(fresh, 8);
  for (const TracedCall& call : create_calls) EXPECT_FALSE(call.path.ends_with("-journal")) << call.name;

  auto db = open_agent_db(agent_);
  const auto ids = query_rows(db, "SELECT id FROM jobs");
  ASSERT_EQ(ids.size(), 1u);
  const fs::path run_trace = agent_.temp() / "run.trace";
  const auto ran = run_with(agent_, {"jobs", "run-now", "--id", ids[0][0]},
                            fault_environment({data(), out()}, "", run_trace));
  ASSERT_EQ(ran.exit_status, 0) << ran.err;
  const auto calls = read_trace(run_trace);
  // The run's one commit; the delivered file and its folder besides.
  EXPECT_EQ(flushes(calls, data()), 1);
  EXPECT_LE(flushes(calls, data()) + flushes(calls, out()), 3);
}

// The names in `folder`, sorted; none when it does not exist.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// True when the file at `store` has the write-ahead log's header (its write
// and read versions, bytes 18 and 19, are 2).
bool in_log_mode(const fs::path& store) {
  std::ifstream in(store, std::ios::binary);
  std::string header(20, '\0');
  return static_cast<bool>(in.read(header.data(), 20)) && header.substr(18) == std::string(2, '\2');
}

// kill -9 at each step of a fresh store's making: the store is unnamed until
// it is whole, in the log's mode, and then linked in, so a kill leaves either
// nothing or the store under its one name (with the log and shared memory
// that SQLite's next opening takes up); where the folder cannot hold an
// unnamed file, the store is made empty in place, which the next opening
// migrates. The next command works and leaves the store and its companions
// only.
TEST_F(BinaryStore, AKillAtAnyStepOfAFreshStoreLeavesTheStoreOrNothing) {
  struct Case {
    const char* name;
    const char* rules;
    bool unnamed;
  };
  const Case cases[] = {
      {"making the unnamed file", "tmpfile:1:PAUSE", true},
      {"the header's flush", "fdatasync:1:PAUSE", true},
      {"the link", "link:1:PAUSE", true},
      {"the schema's first flush, after the link", "fdatasync:2:PAUSE", true},
      {"the empty store's first flush, without unnamed files", "tmpfile:*:EOPNOTSUPP,fdatasync:1:PAUSE",
       false},
  };
  const std::vector<std::string> store_files = {"agent.db", "agent.db-journal", "agent.db-shm",
                                                "agent.db-wal"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(data(), ec);
    const fs::path gate = agent_.temp() / (std::string("gate-") + std::to_string(&c - cases));
    const auto env =
        with_entries(agent_.env(), fault_environment({data()}, c.rules, agent_.temp() / "trace", gate));
    {
      RunningAgent running(create_args(source(), out() / "copy.bin"), env, agent_.temp().path());
      const bool reached = wait_until([&] { return fs::exists(gate.string() + ".reached"); });
      EXPECT_TRUE(reached) << "the command never made that call: " << running.err();
      running.send_signal(SIGKILL);
      ASSERT_TRUE(running.wait_exit().has_value());
    }
    const fs::path store = agent_database(agent_);
    for (const std::string& name : names_in(data()))
      EXPECT_NE(std::find(store_files.begin(), store_files.end(), name), store_files.end()) << name;
    struct stat info {};
    if (::lstat(store.c_str(), &info) == 0) {
      EXPECT_EQ(info.st_nlink, 1u);
      EXPECT_EQ(info.st_mode & 07777, 0600u);
      if (c.unnamed) {
        EXPECT_TRUE(in_log_mode(store));
      }
    }

    const auto created = run_with(agent_, create_args(source(), out() / "copy.bin"));
    ASSERT_EQ(created.exit_status, 0) << created.err;
    EXPECT_EQ(names_in(data()), (std::vector<std::string>{"agent.db", "agent.db-shm", "agent.db-wal"}));
    ASSERT_EQ(::lstat(store.c_str(), &info), 0);
    EXPECT_EQ(info.st_nlink, 1u);
    auto db = open_agent_db(agent_);
    EXPECT_EQ(query_rows(db, "SELECT count(*) FROM jobs"), (std::vector<std::vector<std::string>>{{"1"}}));
  }
}

TEST_F(BinaryStore, AnInterruptedFlushOfTheCommitIsMadeAgain) {
  const auto created = run_with(agent_, create_args(source(), out() / "copy.bin"));
  ASSERT_EQ(created.exit_status, 0) << created.err;
  auto db = open_agent_db(agent_);
  const auto ids = query_rows(db, "SELECT id FROM jobs");
  ASSERT_EQ(ids.size(), 1u);

  const fs::path trace = agent_.temp() / "run.trace";
  const auto ran = run_with(agent_, {"jobs", "run-now", "--id", ids[0][0]},
                            fault_environment({data()}, "fdatasync:1:EINTR", trace));
  EXPECT_EQ(ran.exit_status, 0) << ran.out << ran.err;
  std::vector<TracedCall> syncs;
  for (const TracedCall& call : read_trace(trace))
    if (call.name == "fdatasync") syncs.push_back(call);
  ASSERT_GE(syncs.size(), 2u);
  EXPECT_TRUE(syncs[0].struck);
  EXPECT_FALSE(syncs[1].struck);
  EXPECT_EQ(syncs[1].path, syncs[0].path);
  EXPECT_EQ(query_rows(db, "SELECT status FROM job_runs"),
            (std::vector<std::vector<std::string>>{{"success"}}));
}

TEST_F(BinaryStore, CommandsStartedTogetherAllCommit) {
  constexpr int kCommands = 4;
  // Each wave starts its commands at once: the first on a home without a
  // store, so that they create and migrate it together.
  auto run_together = [&](auto args_of) {
    std::latch start(kCommands);
    std::vector<ProcessResult> results(kCommands);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCommands; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = run_with(agent_, args_of(i));
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const ProcessResult& result : results) EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  };
  run_together([&](int i) { return create_args(source(), out() / ("copy-" + std::to_string(i))); });
  auto db = open_agent_db(agent_);
  const auto ids = query_rows(db, "SELECT id FROM jobs ORDER BY destination");
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kCommands));

  run_together([&](int i) { return std::vector<std::string>{"jobs", "run-now", "--id", ids[i][0]}; });
  EXPECT_EQ(query_rows(db, "SELECT count(*) FROM job_runs WHERE status = 'success'"),
            (std::vector<std::vector<std::string>>{{std::to_string(kCommands)}}));
  for (int i = 0; i < kCommands; ++i) EXPECT_TRUE(fs::exists(out() / ("copy-" + std::to_string(i))));
}

// Another program's connection to the store, with SQLite's own settings: no
// checkpoint of its own, so that what it writes stays in the log.
db::Connection other_program(const fs::path& store) {
  auto connection = db::Connection::open(store.string(), SQLITE_OPEN_READWRITE);
  if (!connection) throw std::runtime_error(connection.error().message);
  (void)sqlite3_wal_autocheckpoint(connection->native_handle(), 0);
  return std::move(*connection);
}

// The sleeps of a process traced by strace into `trace` (SQLite's busy wait
// sleeps between its tries for a lock).
int sleeps(const fs::path& trace) {
  std::ifstream in(trace);
  int count = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("nanosleep(") != std::string::npos) ++count;
  return count;
}

TEST_F(BinaryStore, CommitsBesideAReaderNeverWaitAndTheLogShrinksOnceItGoes) {
  const auto created = run_with(agent_, create_args(source(), out() / "copy.bin"));
  ASSERT_EQ(created.exit_status, 0) << created.err;
  const fs::path store = agent_database(agent_);
  auto writer = other_program(store);
  // Some 400 frames in the log: every commit of a run now checkpoints.
  exec_sql(writer, "INSERT INTO settings VALUES ('filler', hex(randomblob(800000)))");
  auto reader = other_program(store);
  exec_sql(reader, "BEGIN");
  EXPECT_EQ(query_rows(reader, "SELECT count(*) FROM jobs"), (std::vector<std::vector<std::string>>{{"1"}}));
  const std::string id = query_rows(reader, "SELECT id FROM jobs")[0][0];

  const fs::path trace = agent_.temp() / "sleeps.trace";
  // The leak checker cannot run under a tracer.
  const std::vector<std::string> strace = {
      "/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0",     "strace", "-f",          "-qq",
      "-e",           "trace=nanosleep,clock_nanosleep", "-o",     trace.string()};
  for (int run = 0; run < 3; ++run) {
    const auto ran = agent_.run_under(strace, {"jobs", "run-now", "--id", id});
    ASSERT_EQ(ran.exit_status, 0) << ran.out << ran.err;
    // The run's checkpoint met the reader, still inside its transaction, and
    // gave up at once instead of waiting out the busy timeout.
    EXPECT_EQ(sleeps(trace), 0) << "run " << run;
  }
  const auto grown = fs::file_size(fs::path(store.string() + "-wal"));
  EXPECT_GT(grown, 0u);
  exec_sql(reader, "COMMIT");

  const auto ran = run_with(agent_, {"jobs", "run-now", "--id", id});
  ASSERT_EQ(ran.exit_status, 0) << ran.out << ran.err;
  EXPECT_EQ(fs::file_size(fs::path(store.string() + "-wal")), 0u);
  EXPECT_EQ(query_rows(reader, "SELECT count(*) FROM job_runs WHERE status = 'success'"),
            (std::vector<std::vector<std::string>>{{"4"}}));
}

TEST_F(BinaryStore, CommandsThatOnlyReadRunBesideAWriter) {
  const auto created = run_with(agent_, create_args(source(), out() / "copy.bin"));
  ASSERT_EQ(created.exit_status, 0) << created.err;
  auto writer = other_program(agent_database(agent_));
  exec_sql(writer, "BEGIN IMMEDIATE");
  exec_sql(writer, "INSERT INTO settings VALUES ('held', 'by another program')");
  const std::vector<std::vector<std::string>> readers = {
      {"jobs", "list"}, {"dead-letters"}, {"list-transfers"}};
  for (const auto& args : readers) {
    const auto listed = run_with(agent_, args);
    EXPECT_EQ(listed.exit_status, 0) << args[0] << ": " << listed.out << listed.err;
    EXPECT_EQ(listed.err.find("database is locked"), std::string::npos) << listed.err;
  }
  exec_sql(writer, "COMMIT");
}

TEST_F(BinaryStore, AFailedFlushOfTheCommitSaysTheRunMayBeRecorded) {
  struct Case {
    const char* error;
    const char* text;
  };
  for (const Case& c : {Case{"EIO", "Input/output error (os error 5)"},
                        Case{"ENOSPC", "No space left on device (os error 28)"}}) {
    SCOPED_TRACE(c.error);
    const auto created = run_with(agent_, create_args(source(), out() / (std::string(c.error) + ".bin")));
    ASSERT_EQ(created.exit_status, 0) << created.err;
    auto db = open_agent_db(agent_);
    const std::string id = query_rows(db, "SELECT id FROM jobs ORDER BY rowid DESC LIMIT 1")[0][0];

    const fs::path trace = agent_.temp() / (std::string(c.error) + ".trace");
    const auto ran = run_with(agent_, {"jobs", "run-now", "--id", id},
                              fault_environment({data()}, std::string("fdatasync:1:") + c.error, trace));
    EXPECT_EQ(ran.exit_status, 1) << ran.out << ran.err;
    EXPECT_NE(
        ran.err.find(std::string("Failed to save job run: its success row could not be flushed to disk (") +
                     c.text + "); the run may be recorded"),
        std::string::npos)
        << ran.err;
    // The one flush that failed was the log's, at the run's commit.
    EXPECT_EQ(struck_calls(trace),
              std::vector<std::string>{"fdatasync " + agent_database(agent_).string() + "-wal"});
  }
}

// Each command that writes, its commit's flush failing with each error: the
// command says what it may have written and where to look, never that it
// wrote nothing, and prints no success line. The faulted command is the only
// process on the store, so the next one finds its frames in the log: a job
// whose creation so failed is listed.
TEST_F(BinaryStore, AFailedFlushOfACommitSaysWhatTheCommandMayHaveWritten) {
  const std::string job = create_job(agent_, source(), out() / "copy.bin");
  ASSERT_FALSE(job.empty());
  const std::string doomed = "0d0d0d0d-0000-4000-8000-000000000001";
  const std::string dead = "0d0d0d0d-0000-4000-8000-000000000002";
  struct Command {
    std::vector<std::string> args;
    std::string setup;    // SQL that gives the command something to change
    std::string failed;   // the text before the cause
    std::string outcome;  // the text after it
    std::string success;  // a line the command must not print
  };
  const std::vector<Command> commands = {
      {{"jobs", "create", "-s", "/in", "-d", "/out", "--schedule", "oneshot", "--name", "flushed"},
       "",
       "Failed to save job: its row",
       "the job may be saved: `jobs list` shows whether",
       "created with ID"},
      {{"jobs", "delete", "--id", doomed},
       "INSERT OR IGNORE INTO jobs (id, name, schedule, source, destination, protocol, enabled, created_at) "
       "VALUES ('" +
           doomed + "', 'doomed', 'oneshot', '/in', '/out', 'local', 0, '2026-01-01T00:00:00+00:00')",
       "Failed to delete job: its deletion",
       "the job may be deleted: `jobs list` shows whether",
       "deleted."},
      {{"jobs", "enable", "--id", job},
       "UPDATE jobs SET enabled = 0 WHERE id = '" + job + "'",
       "Failed to toggle job: its new state",
       "the job may be enabled: `jobs list` shows whether",
       "enabled."},
      {{"jobs", "disable", "--id", job},
       "UPDATE jobs SET enabled = 1 WHERE id = '" + job + "'",
       "Failed to toggle job: its new state",
       "the job may be disabled: `jobs list` shows whether",
       "disabled."},
      {{"retry", "-t", dead},
       "INSERT OR REPLACE INTO transfers (id, source, destination, protocol, status, created_at, "
       "retry_count) "
       "VALUES ('" +
           dead + "', '/in', '/out', 'local', 'dead_letter', '2026-01-01T00:00:00+00:00', 3)",
       "Failed to update transfer: its new state",
       "the transfer may be queued for retry: `dead-letters` shows whether",
       "queued for retry."},
  };
  struct Failure {
    const char* error;
    const char* text;
  };
  for (const Failure& f : {Failure{"EIO", "Input/output error (os error 5)"},
                           Failure{"ENOSPC", "No space left on device (os error 28)"},
                           Failure{"EACCES", "Permission denied (os error 13)"}}) {
    for (const Command& command : commands) {
      SCOPED_TRACE(std::string(f.error) + " " + command.args[0] + " " + command.args[1]);
      if (!command.setup.empty()) {
        // Closed again before the command runs: a connection left open would
        // keep the next process from reading the log afresh.
        auto db = open_agent_db(agent_);
        exec_sql(db, command.setup);
      }
      const fs::path trace = agent_.temp() / "commit.trace";
      fs::remove(trace);
      const auto ran = run_with(agent_, command.args,
                                fault_environment({data()}, std::string("fdatasync:1:") + f.error, trace));
      EXPECT_EQ(ran.exit_status, 1) << ran.out << ran.err;
      EXPECT_NE(
          ran.err.find(command.failed + " could not be flushed to disk (" + f.text + "); " + command.outcome),
          std::string::npos)
          << ran.err;
      EXPECT_EQ(ran.out.find(command.success), std::string::npos) << ran.out;
      // The one flush that failed was the log's, at the command's commit.
      EXPECT_EQ(struck_calls(trace),
                std::vector<std::string>{"fdatasync " + agent_database(agent_).string() + "-wal"});
    }
    const auto listed = run_with(agent_, {"jobs", "list"});
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_NE(listed.out.find(" flushed "), std::string::npos) << f.error << "\n" << listed.out;
    auto db = open_agent_db(agent_);
    exec_sql(db, "DELETE FROM jobs WHERE name = 'flushed'");
  }
}

// SQLite flushes the data folder after a new log's first flush, so that the
// log's name survives a power cut, and ignores the outcome; a failure there
// fails the commit as a failure of the log's own flush does, and the folder
// is flushed once.
TEST_F(BinaryStore, AFailedFlushOfTheFolderAfterANewLogSaysTheRunMayBeRecorded) {
  const auto created = run_with(agent_, create_args(source(), out() / "copy.bin"));
  ASSERT_EQ(created.exit_status, 0) << created.err;
  const fs::path store = agent_database(agent_);
  std::string id;
  {
    auto db = open_agent_db(agent_);
    id = query_rows(db, "SELECT id FROM jobs")[0][0];
  }
  // Another program's last connection copies the log into the store and
  // removes it as it closes: the run makes a new one.
  {
    auto other = other_program(store);
    EXPECT_EQ(query_rows(other, "SELECT count(*) FROM jobs"), (std::vector<std::vector<std::string>>{{"1"}}));
  }
  ASSERT_FALSE(fs::exists(store.string() + "-wal"));

  const fs::path trace = agent_.temp() / "folder.trace";
  const auto ran = run_with(agent_, {"jobs", "run-now", "--id", id},
                            fault_environment({data().string() + "$"}, "fsync:*:EIO,fdatasync:*:EIO", trace));
  EXPECT_EQ(ran.exit_status, 1) << ran.out << ran.err;
  EXPECT_NE(
      ran.err.find("could not be flushed to disk (Input/output error (os error 5)); the run may be recorded"),
      std::string::npos)
      << ran.err;
  std::vector<std::string> flushed;
  for (const TracedCall& call : read_trace(trace))
    if (call.name == "fsync" || call.name == "fdatasync")
      flushed.push_back(call.name + (call.struck ? " struck" : ""));
  EXPECT_EQ(flushed.size(), 1u);
  for (const std::string& call : flushed) EXPECT_TRUE(call.ends_with(" struck")) << call;
}

// Gives `path` and everything under it to nobody (when the test is root).
void give_to_nobody(const fs::path& path) {
  if (!zyr::testing::running_as_root()) return;
  ASSERT_EQ(::lchown(path.c_str(), zyr::testing::kNobodyUid, zyr::testing::kNobodyGid), 0) << path;
  if (!fs::is_directory(fs::symlink_status(path))) return;
  for (const auto& entry : fs::recursive_directory_iterator(path))
    ASSERT_EQ(::lchown(entry.path().c_str(), zyr::testing::kNobodyUid, zyr::testing::kNobodyGid), 0)
        << entry.path();
}

// Sets the mode of the data folder (`folder_mode`) and of every file in it.
void set_store_modes(const fs::path& data, fs::perms folder_mode, fs::perms file_mode) {
  for (const auto& entry : fs::directory_iterator(data)) fs::permissions(entry.path(), file_mode);
  fs::permissions(data, folder_mode);
}

TEST_F(BinaryStore, ARunOnAStoreThatCannotBeWrittenFailsBeforeTheFileMoves) {
  const fs::path destination = out() / "copy.bin";
  write_file(destination, "the old file");
  const auto created = run_with(agent_, create_args(source(), destination));
  ASSERT_EQ(created.exit_status, 0) << created.err;
  std::string id;
  {
    auto db = open_agent_db(agent_);
    id = query_rows(db, "SELECT id FROM jobs")[0][0];
  }
  // The store, its log and its shared memory are there, and nobody's own, but
  // neither they nor their folder may be written (root would ignore the modes).
  ASSERT_TRUE(fs::exists(agent_database(agent_).string() + "-wal"));
  fs::permissions(agent_.temp().path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(source(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  give_to_nobody(agent_.home());
  give_to_nobody(out());
  using fs::perms;
  set_store_modes(data(), perms::owner_read | perms::owner_exec, perms::owner_read);
  const auto ran = agent_.run_under(zyr::testing::as_unprivileged(), {"jobs", "run-now", "--id", id});
  set_store_modes(data(), perms::owner_all, perms::owner_read | perms::owner_write);

  EXPECT_EQ(ran.exit_status, 1) << ran.out << ran.err;
  EXPECT_NE(ran.err.find(
                "The store cannot be written, so the job was not run: attempt to write a readonly database"),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(zyr::testing::read_file(destination), "the old file");
  EXPECT_FALSE(has_temporary(out()));
  auto db = other_program(agent_database(agent_));
  EXPECT_EQ(query_rows(db, "SELECT count(*) FROM job_runs"), (std::vector<std::vector<std::string>>{{"0"}}));
}

// Another local user flips the name of root's missing data folder, in a
// world-writable sticky folder, between a link to a folder of root's (standing
// for /etc) and a folder of their own, in a loop, while root makes a fresh
// store again and again: whatever each command meets, no file of the store is
// ever made outside a folder of root's own at that name.
TEST(BinaryStoreRace, AnotherUserFlippingTheDataFolderNeverGetsAStoreFileOutside) {
  if (!zyr::testing::running_as_root()) GTEST_SKIP() << "another user's loop needs root";
  AgentBinary agent;
  write_agent_config(agent);
  ASSERT_EQ(::chmod(agent.temp().path().c_str(), 0755), 0);
  const fs::path shared = agent.temp() / "shared";
  const fs::path root_folder = agent.temp() / "etc";
  fs::create_directory(shared);
  fs::create_directory(root_folder);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(root_folder.c_str(), 0755), 0);
  write_file(agent.temp() / "source.bin", "s");
  agent.set_env("XDG_DATA_HOME=" + shared.string());
  const fs::path name = shared / "zyr-agent";

  // The other user's loop: only calls on fixed names. Forked before the first
  // run, so that the loop holds none of a run's pipes.
  const auto may_flip = [&] { return ::access(shared.c_str(), W_OK | X_OK) == 0; };
  const auto flip = [&] {
    (void)::unlink(name.c_str());
    (void)::rmdir(name.c_str());  // an own folder that got files keeps them
    (void)::symlink(root_folder.c_str(), name.c_str());
    (void)::unlink(name.c_str());
    (void)::mkdir(name.c_str(), 0777);
    (void)::chmod(name.c_str(), 0777);
  };
  const zyr::testing::UserLoop flipper(may_flip, flip);
  ASSERT_TRUE(flipper.ready()) << "nobody's loop did not start";
  ASSERT_TRUE(wait_until([&] {
    struct stat info {};
    return ::lstat(name.c_str(), &info) == 0;
  }));

  // Store files outside root's own folder at the name: in root's other folder,
  // or in a folder of the other user's.
  auto outside = [&] {
    int found = static_cast<int>(names_in(root_folder).size());
    struct stat info {};
    if (::lstat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid != 0)
      found += static_cast<int>(names_in(name).size());
    return found;
  };
  int runs = 0;
  int stored = 0;
  int files_outside = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (; runs < 300 && std::chrono::steady_clock::now() < deadline; ++runs) {
    const auto created = agent.run({"jobs", "create", "-s", (agent.temp() / "source.bin").string(), "-d",
                                    (agent.temp() / "copy.bin").string(), "--schedule", "oneshot"});
    if (created.exit_status == 0) ++stored;
    files_outside += outside();
    // Root's folder from this run goes, so that the next run makes a fresh
    // store; what the other user holds stays theirs to flip.
    struct stat info {};
    if (::lstat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == 0) fs::remove_all(name);
    if (files_outside > 0) break;
  }
  EXPECT_TRUE(flipper.running()) << "nobody stopped flipping";
  EXPECT_EQ(files_outside, 0) << "after " << runs << " runs, " << stored << " stored";
  EXPECT_GT(stored, 0) << "none of " << runs << " runs made a store during the race";
}

}  // namespace
}  // namespace zyr::cli::testing
