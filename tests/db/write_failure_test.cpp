/*
 * Checks the text that write_failure_text builds from a caller's prefix, an Error and an
 * UnflushedWrite. Only flush failures, of the file or its folder, add what was left unflushed and
 * the caller's hint. Those cases give the operating system's error text and number when there is
 * one, and SQLite's text when that number is 0. Every other failure yields the prefix and SQLite's
 * message alone.
 */
#include "db/write_failure.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace zyr::db {
namespace {

TEST(WriteFailureText, OnlyAFailedFlushSaysWhatTheWriteMayHaveLeft) {
  // The first field names what could not be flushed, and the second tells the user how to check
  // what happened.
  const UnflushedWrite unflushed{"its row", "the job may be saved: `jobs list` shows whether"};
  struct Case {
    Error error;
    std::string text;
  };
  // Each Error holds the SQLite code, SQLite's message and the operating system's error number,
  // where 0 means none.
  const Case cases[] = {
      {{SQLITE_IOERR_FSYNC, "disk I/O error", EIO},
       "Failed to save job: its row could not be flushed to disk (Input/output error (os error 5)); the job "
       "may "
       "be saved: `jobs list` shows whether"},
      {{SQLITE_IOERR_DIR_FSYNC, "disk I/O error", ENOSPC},
       "Failed to save job: its row could not be flushed to disk (No space left on device (os error 28)); "
       "the "
       "job may be saved: `jobs list` shows whether"},
      // Without the operating system's number, SQLite's text is the cause.
      {{SQLITE_IOERR_FSYNC, "disk I/O error", 0},
       "Failed to save job: its row could not be flushed to disk (disk I/O error); the job may be saved: "
       "`jobs "
       "list` shows whether"},
      // SQLite undid these: its text alone.
      {{SQLITE_IOERR_WRITE, "disk I/O error", EIO}, "Failed to save job: disk I/O error"},
      {{SQLITE_CONSTRAINT_PRIMARYKEY, "UNIQUE constraint failed: jobs.id", 0},
       "Failed to save job: UNIQUE constraint failed: jobs.id"},
      {{SQLITE_BUSY, "database is locked", 0}, "Failed to save job: database is locked"},
      {{SQLITE_READONLY, "attempt to write a readonly database", 0},
       "Failed to save job: attempt to write a readonly database"},
  };
  for (const Case& c : cases) {
    // Labels any mismatch with the SQLite code of the case.
    SCOPED_TRACE(c.error.code);
    EXPECT_EQ(write_failure_text("Failed to save job", c.error, unflushed), c.text);
  }
}

}  // namespace
}  // namespace zyr::db
