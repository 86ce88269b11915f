#pragma once
// The SQL that stores and reads jobs and job runs.
//
// Every operation borrows an open connection (made by db::open_database or
// db::connect) for the length of the call, from the calling thread only; it
// prepares its statement, runs it to the end and releases it before returning.
// Nothing is logged and nothing is retried. A failure is a text "<what
// failed>: <cause>", the cause being SQLite's message, or for a column value
// that cannot be read, a text naming the column's index and name. A write
// whose commit could not be flushed to disk is neither known to be made nor
// known to be undone (the next process that opens the store may find it in
// the log): its text is "<what failed>: <subject> could not be flushed to disk
// (<the operating system's text>); <what the user can know>"
// (db/write_failure.hpp), with the subject and outcome each write names.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "db/write_failure.hpp"
#include "jobs/job_records.hpp"

namespace zyr::jobs {

// A new job's row whose commit was not flushed: "…: its row could not be
// flushed to disk ({}); the job may be saved: `jobs list` shows whether".
inline constexpr db::UnflushedWrite kUnflushedJobRow{"its row",
                                                     "the job may be saved: `jobs list` shows whether"};

// Every job, newest `created_at` first (compared as text; equal times come in
// SQLite's order). One unreadable row fails the whole list.
// Errors: "Failed to prepare query: {}", "Failed to list jobs: {}",
// "Failed to collect jobs: {}".
[[nodiscard]] std::expected<std::vector<ScheduledJob>, std::string> list_jobs(db::Connection& connection);

// list_jobs without the list, for a caller that needs one row at a time: each
// row, in list_jobs's order, is read into one record and handed to `visit`,
// which may move from it; the next row overwrites every field, into the
// storage the texts already have. Same errors as list_jobs; the rows before a
// failing one have been visited by then, so a caller that must show all or
// nothing keeps what it made of them until the end. Memory running out, while
// reading or inside `visit`, is an error text, not an exception.
[[nodiscard]] std::expected<void, std::string> for_each_job(db::Connection& connection,
                                                            const std::function<void(ScheduledJob&)>& visit);

// Gives the next run to store instead of a job's stored one, from the job's
// schedule text and its stored next_run_at; absent: keep it.
using NextRunRewrite =
    std::function<std::optional<std::string>(std::string_view schedule, std::string_view next_run_at)>;

// Asks `rewrite` about every enabled job that has a schedule and a next run,
// in no particular order, and stores each next run it gives (last_run_at as it
// is), all in one immediate transaction: the rows are read under the write
// lock, so a next run that another connection stored meanwhile is judged as
// it stands. The number of jobs changed. Errors: "Failed to begin
// transaction: {}", "Failed to prepare query: {}", "Failed to list jobs: {}",
// "Failed to update job timestamps: {}", "Failed to commit transaction: {}";
// an unflushed commit: "Failed to commit transaction: the jobs' next runs could
// not be flushed to disk ({}); they may be stored: `jobs list` shows whether".
[[nodiscard]] std::expected<std::size_t, std::string> rewrite_next_runs(db::Connection& connection,
                                                                        const NextRunRewrite& rewrite);

// The job whose id is `id`; absent when no row has it. A row that cannot be
// read, or a query that fails, is an error, never "absent".
// Errors: "Failed to prepare query: {}", "Failed to read job: {}".
[[nodiscard]] std::expected<std::optional<ScheduledJob>, std::string> get_job(db::Connection& connection,
                                                                              std::string_view id);

// Inserts the job as a new row; `password` is not stored. An id that is in the
// table already fails, and the stored row stays as it was.
// Error: "Failed to save job: {}"; unflushed: "Failed to save job: its row
// could not be flushed to disk ({}); the job may be saved: `jobs list` shows
// whether".
[[nodiscard]] std::expected<void, std::string> save_job(db::Connection& connection, const ScheduledJob& job);

// save_job's insert with SQLite's own error, for a caller that words its own
// failure (out_of_memory_error when memory ran out).
[[nodiscard]] std::expected<void, db::Error> insert_job_row(db::Connection& connection,
                                                            const ScheduledJob& job);

// Inserts the job unless a row with its `server_job_id` exists; a job without
// one is always inserted. The look-up and the insert run in one immediate
// transaction, so two importers cannot both insert the same dashboard job.
// True when inserted. Errors: "Failed to begin transaction: {}", "Failed to
// look up job: {}", "Failed to save job: {}", "Failed to commit transaction: {}";
// an unflushed commit: "Failed to commit transaction: the job's row could not
// be flushed to disk ({}); the job may be saved: `jobs list` shows whether".
[[nodiscard]] std::expected<bool, std::string> import_job_if_new(db::Connection& connection,
                                                                 const ScheduledJob& job);

// Stores `enabled` as the job's flag in one statement, whatever it was.
// Errors: "Job {} not found" when no row has the id, "Failed to toggle job: {}";
// unflushed: "Failed to toggle job: its new state could not be flushed to disk
// ({}); the job may be enabled (disabled): `jobs list` shows whether".
[[nodiscard]] std::expected<void, std::string> set_job_enabled(db::Connection& connection,
                                                               std::string_view id, bool enabled);

// Enables the job and stores `next_run_at` as its next run (absent as NULL),
// in one statement. Errors as set_job_enabled's.
[[nodiscard]] std::expected<void, std::string> enable_job(db::Connection& connection, std::string_view id,
                                                          const std::optional<std::string>& next_run_at);

// Deletes the job and, by the foreign key's cascade, its runs. An id that is
// not in the table succeeds. Error: "Failed to delete job: {}"; unflushed:
// "Failed to delete job: its deletion could not be flushed to disk ({}); the
// job may be deleted: `jobs list` shows whether".
[[nodiscard]] std::expected<void, std::string> delete_job(db::Connection& connection, std::string_view id);

// Inserts the run; its job_id must name an existing job.
// Error: "Failed to save job run: {}"; unflushed: "Failed to save job run: its
// {status} row could not be flushed to disk ({}); the run may be recorded".
[[nodiscard]] std::expected<void, std::string> save_job_run(db::Connection& connection, const JobRun& run);

// Whether a run could be saved now: a write transaction begins (waiting up to
// the busy timeout for another writer), a statement that writes to job_runs
// but matches no row runs in it, and it is rolled back: nothing is written.
// For a caller that must not start a job whose run it cannot record. Error:
// "The store cannot be written, so the job was not run: {}" (SQLite's text,
// such as "attempt to write a readonly database").
[[nodiscard]] std::expected<void, std::string> check_store_writable(db::Connection& connection);

// Stores the job's run times, an absent time as NULL. An id that is not in the
// table succeeds. Error: "Failed to update job timestamps: {}"; unflushed:
// "Failed to update job timestamps: its run times could not be flushed to disk
// ({}); they may be stored: `jobs list` shows whether".
[[nodiscard]] std::expected<void, std::string> update_job_timestamps(
    db::Connection& connection, std::string_view id, const std::optional<std::string>& last_run_at,
    const std::optional<std::string>& next_run_at);

}  // namespace zyr::jobs
