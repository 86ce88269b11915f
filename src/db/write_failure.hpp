#pragma once
// The text of a failed write, as the user who asked for the write reads it.
//
// A commit whose flush failed (Error::is_failed_flush) has put its frames in
// the log: the next process that opens the store may find them there and take
// the write as made, or a crash may lose them. The agent cannot tell which, so
// the text says what the user can know and where to look, never that the
// write was not made. Every other failure (a constraint, a busy or read-only
// store) was undone by SQLite and reads as SQLite words it.

#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace zyr::db {

// What the text of a write whose commit was not flushed says.
struct UnflushedWrite {
  // What was not flushed, the subject of "could not be flushed to disk":
  // "its success row", "its deletion".
  std::string_view subject;
  // What the user can know, after "; ": "the run may be recorded", "the job
  // may be saved: `jobs list` shows whether".
  std::string_view outcome;
};

// "{failed}: {subject} could not be flushed to disk ({the operating system's
// text, else SQLite's}); {outcome}" for a failed flush, else
// "{failed}: {SQLite's text}".
std::string write_failure_text(std::string_view failed, const Error& error, const UnflushedWrite& unflushed);

}  // namespace zyr::db
