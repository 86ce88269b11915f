// How the store's file is kept: the write-ahead log, one flush per commit, the
// log kept when the last connection closes, the companion files' modes, a
// rollback-journal store switched, a checkpoint that never waits for a
// reader, and connections committing at once.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/database.hpp"
#include "db/migrations.hpp"
#include "db/store_vfs.hpp"
#include "support/captured_log.hpp"
#include "support/held_folder.hpp"
#include "support/store_folder.hpp"
#include "support/store_sleeps.hpp"
#include "support/temp_dir.hpp"
#include "support/umask.hpp"

namespace zyr::db {
namespace {

namespace fs = std::filesystem;

Connection open_or_fail(const fs::path& path) {
  auto connection = zyr::testing::open_database_at(path);
  EXPECT_TRUE(connection.has_value()) << connection.error();
  return std::move(*connection);
}

std::string text_of(Connection& connection, const std::string& sql) {
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement.has_value()) << sql;
  if (!statement || statement->step().value_or(StepResult::Done) != StepResult::Row) return "(no row)";
  if (statement->column_type(0) == ValueType::Integer) return std::to_string(statement->read_i64(0).value());
  return statement->read_text(0).value_or("(not text)");
}

void exec_or_fail(Connection& connection, const std::string& sql) {
  auto done = connection.exec(sql);
  ASSERT_TRUE(done.has_value()) << done.error().message << "\n" << sql;
}

std::string insert_job(const std::string& id) {
  return "INSERT INTO jobs (id, name, schedule, source, destination, protocol, created_at) VALUES ('" + id +
         "', 'n', 'oneshot', '/a', '/b', 'local', '2026-01-01T00:00:00+00:00')";
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

fs::path companion(const fs::path& store, const char* suffix) {
  return fs::path(store.string() + suffix);
}

TEST(StoreFile, EveryConnectionUsesTheLogAndFlushesEachCommit) {
  testing::TempDir dir;
  const fs::path path = dir / "agent.db";
  Connection opened = open_or_fail(path);
  auto plain = connect(path.string());
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  for (Connection* connection : {&opened, &*plain}) {
    EXPECT_EQ(text_of(*connection, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(text_of(*connection, "PRAGMA synchronous"), "2");  // FULL
  }
}

TEST(StoreFile, ANewStoreIsInTheLogsModeBeforeItsFirstWriteAndLeavesNothingElse) {
  testing::TempDir dir;
  const fs::path path = dir / "agent.db";
  { Connection connection = open_or_fail(path); }
  // The header's write and read versions (bytes 18 and 19): 2 is the log's.
  std::ifstream in(path, std::ios::binary);
  std::string header(20, '\0');
  ASSERT_TRUE(in.read(header.data(), 20));
  EXPECT_EQ(header.substr(18), std::string(2, '\2'));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"agent.db", "agent.db-shm", "agent.db-wal"}));
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(StoreFile, ACurrentStoreOpensWhileAnotherProgramHoldsTheWriteLock) {
  testing::TempDir dir;
  const fs::path path = dir / "agent.db";
  { Connection first = open_or_fail(path); }
  auto other = Connection::open(path.string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other.has_value());
  exec_or_fail(*other, "BEGIN IMMEDIATE");
  exec_or_fail(*other, insert_job("held"));
  // A write lock taken by the migrations would wait out the busy timeout and fail.
  auto opened = zyr::testing::open_database_at(path);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(text_of(*opened, "SELECT count(*) FROM jobs"), "0");
  exec_or_fail(*other, "COMMIT");
}

TEST(StoreFile, TheLastConnectionKeepsTheLogWhenItCloses) {
  testing::TempDir dir;
  const fs::path path = dir / "agent.db";
  {
    Connection connection = open_or_fail(path);
    exec_or_fail(connection, insert_job("j1"));
  }
  // A checkpoint on close would have copied the log into the file (flushing
  // both) and removed it.
  EXPECT_TRUE(fs::exists(companion(path, "-wal")));
  EXPECT_GT(fs::file_size(companion(path, "-wal")), 0u);
  Connection again = open_or_fail(path);
  EXPECT_EQ(text_of(again, "SELECT id FROM jobs"), "j1");
}

TEST(StoreFile, RollbackJournalStoreIsSwitchedWhileAnotherConnectionHasItOpen) {
  testing::TempDir dir;
  const fs::path path = dir / "agent.db";
  // An older agent's store, opened by another program that keeps it open.
  auto other = Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->set_busy_timeout(kBusyTimeout).has_value());
  exec_or_fail(*other, R"sql(
    CREATE TABLE jobs (id TEXT PRIMARY KEY, name TEXT NOT NULL, schedule TEXT NOT NULL, source TEXT NOT NULL,
                       destination TEXT NOT NULL, protocol TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1,
                       created_at TEXT NOT NULL, last_run_at TEXT, next_run_at TEXT);
  )sql");
  exec_or_fail(*other, insert_job("old"));
  EXPECT_EQ(text_of(*other, "PRAGMA journal_mode"), "delete");

  Connection connection = open_or_fail(path);
  EXPECT_EQ(text_of(connection, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(text_of(connection, "SELECT id || ' ' || max_retries FROM jobs"), "old 3");

  // The other program follows the file into the new mode: each sees the
  // other's commits.
  exec_or_fail(*other, insert_job("theirs"));
  exec_or_fail(connection, insert_job("ours"));
  EXPECT_EQ(text_of(*other, "PRAGMA journal_mode"), "wal");
  for (Connection* c : {&connection, &*other})
    EXPECT_EQ(text_of(*c, "SELECT group_concat(id, ',') FROM (SELECT id FROM jobs ORDER BY id)"),
              "old,ours,theirs");
}

TEST(StoreFile, TheLogIsEmptiedOnceItGrowsLargeAlthoughEveryCommitHasItsOwnConnection) {
  testing::TempDir dir;
  const fs::path path = dir / "agent.db";
  const fs::path log = companion(path, "-wal");
  { Connection created = open_or_fail(path); }
  // One connection per commit, as one command per process makes them; the
  // first connection to a file rebuilds what it knows of the log from the log.
  std::uintmax_t largest = 0;
  bool emptied = false;
  int commits = 0;
  for (; commits < 1000 && !emptied; ++commits) {
    auto connection = connect(path.string());
    ASSERT_TRUE(connection.has_value());
    exec_or_fail(*connection, "INSERT INTO settings VALUES ('" + std::to_string(commits) + "', '" +
                                  std::string(3000, 'v') + "')");
    const std::uintmax_t size = fs::file_size(log);
    largest = std::max(largest, size);
    emptied = size == 0;
  }
  EXPECT_TRUE(emptied) << commits << " commits";
  EXPECT_LT(largest, 2u << 20);
  Connection connection = open_or_fail(path);
  EXPECT_EQ(text_of(connection, "SELECT count(*) FROM settings"), std::to_string(commits));
}

// An operator's shell inside BEGIN holds a snapshot of the store, so the
// checkpoint after a commit that finds the log large can neither copy all of
// it nor start it afresh. The commit has happened: the checkpoint gives up at
// once, and the first commit after the reader has gone empties the log.
TEST(StoreFile, ACheckpointNeverWaitsForAReaderAndTheFirstCommitAfterItEmptiesTheLog) {
  testing::TempDir dir;
  const fs::path path = dir / "agent.db";
  const fs::path log = companion(path, "-wal");
  Connection writer = open_or_fail(path);
  auto reader = connect(path.string());
  ASSERT_TRUE(reader.has_value());
  exec_or_fail(*reader, "BEGIN");
  EXPECT_EQ(text_of(*reader, "SELECT count(*) FROM settings"), "0");

  const testing::StoreSleeps sleeps;
  // Some 400 frames in one commit, then one more commit: each finds the log
  // past the checkpoint's threshold.
  exec_or_fail(writer, "INSERT INTO settings VALUES ('filler', hex(randomblob(800000)))");
  exec_or_fail(writer, "INSERT INTO settings VALUES ('beside', 'v')");
  EXPECT_EQ(sleeps.count(), 0);
  EXPECT_GT(fs::file_size(log), 0u);

  exec_or_fail(*reader, "COMMIT");
  exec_or_fail(writer, "INSERT INTO settings VALUES ('after', 'v')");
  EXPECT_EQ(fs::file_size(log), 0u);
  EXPECT_EQ(sleeps.count(), 0);
  EXPECT_EQ(text_of(*reader, "SELECT count(*) FROM settings"), "3");
}

struct ModeCase {
  std::string name;
  mode_t umask;
  mode_t store_mode;  // the store's mode when it is first opened
  mode_t later_mode;  // given to the store after its companions exist; 0: none
  mode_t expected;    // the companions' mode after the next connection
};

TEST(StoreFile, CompanionFilesTakeTheStoresMode) {
  const std::vector<ModeCase> cases = {
      {"new companions under a loose umask", 022, 0600, 0, 0600},
      {"a store its group could read is closed, and its new companions with it", 077, 0640, 0, 0600},
      {"companions older than a tightening", 022, 0644, 0600, 0600},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path path = dir / "agent.db";
    testing::Umask mask(c.umask);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchmod(fd, c.store_mode), 0);
    ::close(fd);
    {
      Connection connection = open_or_fail(path);
      exec_or_fail(connection, insert_job("j1"));
    }
    if (c.later_mode != 0) {
      ASSERT_EQ(::chmod(path.c_str(), c.later_mode), 0);
    }
    auto connection = connect(path.string());
    ASSERT_TRUE(connection.has_value()) << connection.error().message;
    exec_or_fail(*connection, insert_job("j2"));
    for (const char* suffix : {"-wal", "-shm"})
      EXPECT_EQ(mode_of(companion(path, suffix)), c.expected) << suffix;
  }
}

TEST(StoreFile, ConnectionsCommittingAtOnceAllSucceed) {
  constexpr int kWriters = 4;
  constexpr int kRowsEach = 25;
  testing::TempDir dir;
  const fs::path path = dir / "agent.db";
  std::latch start(kWriters);
  std::vector<std::string> failures(kWriters);
  std::vector<std::thread> writers;
  // Each creates the store (all at once, on a missing file), then commits its
  // rows one by one while the others do the same.
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      start.arrive_and_wait();
      auto connection = zyr::testing::open_database_at(path);
      if (!connection) {
        failures[w] = connection.error();
        return;
      }
      for (int row = 0; row < kRowsEach; ++row) {
        auto done = connection->exec(insert_job(std::to_string(w) + "-" + std::to_string(row)));
        if (!done) {
          failures[w] = done.error().message;
          return;
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  Connection connection = open_or_fail(path);
  EXPECT_EQ(text_of(connection, "SELECT count(*) FROM jobs"), std::to_string(kWriters * kRowsEach));
}

// The names in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The store's folder is renamed away once it has been checked, and its name
// given to a link to another folder or to another folder: every file of the
// store is made and opened in the folder that was checked, its log and shared
// memory, those of a later connection and a rollback journal too.
TEST(StoreFile, EveryFileIsMadeInTheCheckedFolderWhateverItsNameComesToHold) {
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link at the name" : "another folder at the name");
    testing::TempDir dir;
    const fs::path named = dir / "data";
    const fs::path checked = dir / "checked";
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directory(named);
    fs::create_directory(elsewhere);
    auto folder = std::make_shared<const files::CheckedFolder>(zyr::testing::held_folder(named));
    fs::rename(named, checked);
    if (link)
      fs::create_directory_symlink(elsewhere, named);
    else
      fs::create_directory(named);
    {
      auto opened = open_database(folder, "agent.db");
      ASSERT_TRUE(opened.has_value()) << opened.error();
      exec_or_fail(*opened, insert_job("first"));
      auto later = connect((named / "agent.db").string());
      ASSERT_TRUE(later.has_value()) << later.error().message;
      exec_or_fail(*later, insert_job("later"));
      // A store of the old form keeps a rollback journal while it writes.
      auto journaled = connect((named / "old.db").string());
      ASSERT_TRUE(journaled.has_value()) << journaled.error().message;
      exec_or_fail(*journaled, "BEGIN; CREATE TABLE t (x)");
      EXPECT_TRUE(fs::exists(checked / "old.db-journal"));
      exec_or_fail(*journaled, "COMMIT");
    }
    EXPECT_EQ(names_in(link ? elsewhere : named), std::vector<std::string>{});
    EXPECT_EQ(names_in(checked),
              (std::vector<std::string>{"agent.db", "agent.db-shm", "agent.db-wal", "old.db"}));
    auto reader = Connection::open((checked / "agent.db").string(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(text_of(*reader, "SELECT group_concat(id) FROM (SELECT id FROM jobs ORDER BY id)"),
              "first,later");
  }
}

TEST(StoreFile, AnInMemoryDatabaseKeepsItsJournal) {
  zyr::testing::CapturedLog log{"warn"};
  auto connection = connect(":memory:");
  ASSERT_TRUE(connection.has_value()) << connection.error().message;
  ASSERT_TRUE(run_migrations(*connection).has_value());
  EXPECT_EQ(text_of(*connection, "PRAGMA journal_mode"), "memory");
  EXPECT_FALSE(fs::exists(":memory:")) << "no file of that name is made";
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("The database keeps journal mode memory"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace zyr::db
