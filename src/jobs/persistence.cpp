#include "jobs/persistence.hpp"

#include <cstdint>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "db/transaction.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "util/out_of_memory.hpp"

namespace zyr::jobs {
namespace {

// The row readers' columns, in the order of kSelectJobs.
enum Column : int {
  kId,
  kName,
  kSchedule,
  kSource,
  kDestination,
  kProtocol,
  kEnabled,
  kCreatedAt,
  kLastRunAt,
  kNextRunAt,
  kMaxRetries,
  kRetryBackoffMs,
  kEncryptionEnabled,
  kMaxBandwidthMbps,
  kHooks,
  kServerJobId,
  kHost,
  kPort,
  kUsername,
  kPrivateKeyPath,
  kExcludePatterns,
};

constexpr std::string_view kSelectJobs =
    "SELECT id, name, schedule, source, destination, protocol, enabled, created_at, last_run_at, "
    "next_run_at, "
    "max_retries, retry_backoff_ms, encryption_enabled, max_bandwidth_mbps, hooks, server_job_id, host, "
    "port, "
    "username, private_key_path, exclude_patterns FROM jobs";

std::string failure(std::string_view what, const db::Error& error) {
  return fmt::format("{}: {}", what, error.display());
}

// What the user can know of run times whose commit was not flushed, and the
// command that shows them.
constexpr std::string_view kRunTimesMayBeStored = "they may be stored: `jobs list` shows whether";

// Runs `operation`, turning memory exhaustion into an error value: nothing
// throws out of this module.
template <typename F>
auto guarded(F&& operation) -> decltype(operation()) {
  return or_out_of_memory(std::forward<F>(operation),
                          [] { return std::unexpected(db::out_of_memory_error().display()); });
}
// The same for the steps that report a db::Error.
template <typename F>
auto db_guarded(F&& operation) -> decltype(operation()) {
  return or_out_of_memory(std::forward<F>(operation),
                          [] { return std::unexpected(db::out_of_memory_error()); });
}

// Moves a read value into its field; keeps the first error.
template <typename T, typename U>
bool take(T& field, std::expected<U, db::Error> value, db::Error& error) {
  if (!value) {
    error = std::move(value.error());
    return false;
  }
  field = std::move(*value);
  return true;
}

// Copies a read text into its field, into the storage the field has already,
// so that a record read row after row stops allocating; keeps the first error.
bool take_text(std::string& field, std::expected<std::string_view, db::Error> value, db::Error& error) {
  if (!value) {
    error = std::move(value.error());
    return false;
  }
  field.assign(*value);
  return true;
}

bool take_text(std::optional<std::string>& field,
               std::expected<std::optional<std::string_view>, db::Error> value, db::Error& error) {
  if (!value) {
    error = std::move(value.error());
    return false;
  }
  if (!*value) {
    field.reset();
  } else if (field) {
    field->assign(**value);
  } else {
    field.emplace(**value);
  }
  return true;
}

bool bound(std::expected<void, db::Error> result, db::Error& error) {
  if (!result) {
    error = std::move(result.error());
    return false;
  }
  return true;
}

std::expected<bool, db::Error> read_flag(const db::Statement& row, int column) {
  auto value = row.read_i32(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return *value != 0;
}

// The 64-bit pattern of the stored integer, taken as unsigned.
std::expected<std::uint64_t, db::Error> read_u64_bits(const db::Statement& row, int column) {
  auto value = row.read_i64(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return static_cast<std::uint64_t>(*value);
}

// Optional columns of the dashboard and credential fields: anything but text,
// NULL included, reads as absent.
std::expected<std::optional<std::string_view>, db::Error> read_lenient_text(const db::Statement& row,
                                                                            int column) {
  if (row.column_type(column) != db::ValueType::Text) return std::optional<std::string_view>();
  return row.read_optional_text_view(column);
}

// Anything but an integer from 0 to 65535 reads as absent.
std::optional<std::uint16_t> read_port(const db::Statement& row) {
  // Checked first so that the usual NULL costs no error text.
  if (row.column_type(kPort) != db::ValueType::Integer) return std::nullopt;
  auto port = row.read_u16(kPort);
  return port ? std::optional<std::uint16_t>(*port) : std::nullopt;
}

// Hooks that are not text, or text the hooks reader refuses, read as absent.
std::expected<std::optional<records::JobHooks>, db::Error> read_hooks(const db::Statement& row) {
  auto text = read_lenient_text(row, kHooks);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<records::JobHooks>();
  auto hooks = records::job_hooks_from_json(**text);
  return hooks ? std::optional<records::JobHooks>(std::move(*hooks)) : std::nullopt;
}

// Exactly a JSON array of strings (whitespace around it allowed); anything
// else reads as absent.
std::optional<std::vector<std::string>> parse_patterns(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  const json::Array* array = value->as_array();
  if (array == nullptr) return std::nullopt;
  std::vector<std::string> patterns;
  patterns.reserve(array->size());
  for (const json::Value& element : *array) {
    const std::string* pattern = element.as_string();
    if (pattern == nullptr) return std::nullopt;
    patterns.push_back(*pattern);
  }
  return patterns;
}

std::expected<std::optional<std::vector<std::string>>, db::Error> read_patterns(const db::Statement& row) {
  auto text = read_lenient_text(row, kExcludePatterns);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<std::vector<std::string>>();
  return parse_patterns(**text);
}

// The compact array: elements separated by "," alone; "[]" when empty.
std::string write_patterns(const std::vector<std::string>& patterns) {
  json::Writer writer;
  writer.begin_array();
  for (const std::string& pattern : patterns) writer.string(pattern);
  writer.end_array();
  return std::move(writer).take();
}

// One jobs row of kSelectJobs into `job`, every field overwritten (the
// password cleared, as it has no column). Required columns that cannot be read
// fail the row, leaving `job` partly overwritten; the optional ones read as the
// record's conversions say.
std::expected<void, db::Error> read_job_into(const db::Statement& row, ScheduledJob& job) {
  return db_guarded([&]() -> std::expected<void, db::Error> {
    db::Error error;
    const bool read = take_text(job.id, row.read_text_view(kId), error) &&
                      take_text(job.name, row.read_text_view(kName), error) &&
                      take_text(job.schedule, row.read_text_view(kSchedule), error) &&
                      take_text(job.source, row.read_text_view(kSource), error) &&
                      take_text(job.destination, row.read_text_view(kDestination), error) &&
                      take_text(job.protocol, row.read_text_view(kProtocol), error) &&
                      take(job.enabled, read_flag(row, kEnabled), error) &&
                      take_text(job.created_at, row.read_text_view(kCreatedAt), error) &&
                      take_text(job.last_run_at, row.read_optional_text_view(kLastRunAt), error) &&
                      take_text(job.next_run_at, row.read_optional_text_view(kNextRunAt), error) &&
                      take(job.max_retries, row.read_i32(kMaxRetries), error) &&
                      take(job.retry_backoff_ms, read_u64_bits(row, kRetryBackoffMs), error) &&
                      take(job.encryption_enabled, read_flag(row, kEncryptionEnabled), error) &&
                      take(job.max_bandwidth_mbps, row.read_u32(kMaxBandwidthMbps), error) &&
                      take(job.hooks, read_hooks(row), error) &&
                      take_text(job.server_job_id, read_lenient_text(row, kServerJobId), error) &&
                      take_text(job.host, read_lenient_text(row, kHost), error) &&
                      take_text(job.username, read_lenient_text(row, kUsername), error) &&
                      take_text(job.private_key_path, read_lenient_text(row, kPrivateKeyPath), error) &&
                      take(job.exclude_patterns, read_patterns(row), error);
    if (!read) return std::unexpected(std::move(error));
    job.port = read_port(row);
    job.password.reset();
    return {};
  });
}

std::expected<ScheduledJob, db::Error> read_job(const db::Statement& row) {
  ScheduledJob job;
  if (auto read = read_job_into(row, job); !read) return std::unexpected(std::move(read.error()));
  return job;
}

std::optional<std::int64_t> as_int64(std::optional<std::uint16_t> value) {
  return value ? std::optional<std::int64_t>(*value) : std::nullopt;
}

std::expected<void, db::Error> insert_job(db::Connection& connection, const ScheduledJob& job) {
  auto statement = connection.prepare(
      "INSERT INTO jobs (id, name, schedule, source, destination, protocol, enabled, created_at, "
      "last_run_at, "
      "next_run_at, max_retries, retry_backoff_ms, encryption_enabled, max_bandwidth_mbps, hooks, "
      "server_job_id, "
      "host, port, username, private_key_path, exclude_patterns) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, "
      "?21)");
  if (!statement) return std::unexpected(std::move(statement.error()));
  const std::optional<std::string> hooks =
      job.hooks ? std::optional<std::string>(records::write_job_hooks_json(*job.hooks)) : std::nullopt;
  const std::optional<std::string> patterns =
      job.exclude_patterns ? std::optional<std::string>(write_patterns(*job.exclude_patterns)) : std::nullopt;
  db::Statement& s = *statement;
  db::Error error;
  // The job's password has no column: it is never stored.
  const bool all_bound =
      bound(s.bind_text(1, job.id), error) && bound(s.bind_text(2, job.name), error) &&
      bound(s.bind_text(3, job.schedule), error) && bound(s.bind_text(4, job.source), error) &&
      bound(s.bind_text(5, job.destination), error) && bound(s.bind_text(6, job.protocol), error) &&
      bound(s.bind_int64(7, std::int64_t{job.enabled ? 1 : 0}), error) &&
      bound(s.bind_text(8, job.created_at), error) && bound(s.bind_text(9, job.last_run_at), error) &&
      bound(s.bind_text(10, job.next_run_at), error) &&
      bound(s.bind_int64(11, std::int64_t{job.max_retries}), error) &&
      bound(s.bind_int64(12, static_cast<std::int64_t>(job.retry_backoff_ms)), error) &&
      bound(s.bind_int64(13, std::int64_t{job.encryption_enabled ? 1 : 0}), error) &&
      bound(s.bind_int64(14, std::int64_t{job.max_bandwidth_mbps}), error) &&
      bound(s.bind_text(15, hooks), error) && bound(s.bind_text(16, job.server_job_id), error) &&
      bound(s.bind_text(17, job.host), error) && bound(s.bind_int64(18, as_int64(job.port)), error) &&
      bound(s.bind_text(19, job.username), error) && bound(s.bind_text(20, job.private_key_path), error) &&
      bound(s.bind_text(21, patterns), error);
  if (!all_bound) return std::unexpected(std::move(error));
  return s.run();
}

// Prepares `sql`, binds texts to ?1, ?2 ... and runs it to its end.
template <typename... Texts>
std::expected<void, db::Error> run_with_texts(db::Connection& connection, std::string_view sql,
                                              const Texts&... texts) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  int index = 0;
  db::Error error;
  const bool all_bound = (bound(statement->bind_text(++index, texts), error) && ...);
  if (!all_bound) return std::unexpected(std::move(error));
  return statement->run();
}

// Whether a row carries this dashboard id.
std::expected<bool, db::Error> has_server_job(db::Connection& connection, const std::string& server_job_id) {
  auto statement = connection.prepare("SELECT id FROM jobs WHERE server_job_id = ?1 LIMIT 1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto b = statement->bind_text(1, server_job_id); !b) return std::unexpected(std::move(b.error()));
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(std::move(stepped.error()));
  return *stepped == db::StepResult::Row;
}

// The outcome of a statement that stores `enabled` as one job's flag.
std::expected<void, std::string> toggled(db::Connection& connection, std::string_view id, bool enabled,
                                         const std::expected<void, db::Error>& ran) {
  if (!ran)
    return std::unexpected(db::write_failure_text(
        "Failed to toggle job", ran.error(),
        {"its new state", enabled ? "the job may be enabled: `jobs list` shows whether"
                                  : "the job may be disabled: `jobs list` shows whether"}));
  if (connection.changes() == 0) return std::unexpected(fmt::format("Job {} not found", id));
  return {};
}

}  // namespace

std::expected<void, std::string> for_each_job(db::Connection& connection,
                                              const std::function<void(ScheduledJob&)>& visit) {
  return guarded([&]() -> std::expected<void, std::string> {
    auto statement = connection.prepare(fmt::format("{} ORDER BY created_at DESC", kSelectJobs));
    if (!statement) return std::unexpected(failure("Failed to prepare query", statement.error()));
    // The first step starts the query (it takes the read lock); later steps
    // and the rows belong to collecting.
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(failure("Failed to list jobs", stepped.error()));
    ScheduledJob job;
    while (*stepped == db::StepResult::Row) {
      if (auto read = read_job_into(*statement, job); !read)
        return std::unexpected(failure("Failed to collect jobs", read.error()));
      visit(job);
      stepped = statement->step();
      if (!stepped) return std::unexpected(failure("Failed to collect jobs", stepped.error()));
    }
    return {};
  });
}

std::expected<std::size_t, std::string> rewrite_next_runs(db::Connection& connection,
                                                          const NextRunRewrite& rewrite) {
  return guarded([&]() -> std::expected<std::size_t, std::string> {
    auto transaction = db::Transaction::begin_immediate(connection);
    if (!transaction) return std::unexpected(failure("Failed to begin transaction", transaction.error()));
    auto rows = connection.prepare(
        "SELECT rowid, schedule, next_run_at FROM jobs "
        "WHERE enabled != 0 AND schedule != '' AND next_run_at IS NOT NULL");
    if (!rows) return std::unexpected(failure("Failed to prepare query", rows.error()));
    // By rowid, the row the scan stands on is found without the id's index.
    auto update = connection.prepare("UPDATE jobs SET next_run_at = ?1 WHERE rowid = ?2");
    if (!update) return std::unexpected(failure("Failed to prepare query", update.error()));
    // The row's texts are copied out before its next run is updated: SQLite's
    // bytes of the current row are not promised to outlive a change to it.
    // Updating the row the scan stands on is safe, and a change of next_run_at
    // does not move the row in the scan.
    std::int64_t rowid = 0;
    std::string schedule;
    std::string next_run_at;
    std::size_t changed = 0;
    while (true) {
      auto stepped = rows->step();
      if (!stepped) return std::unexpected(failure("Failed to list jobs", stepped.error()));
      if (*stepped == db::StepResult::Done) break;
      db::Error error;
      if (!(take(rowid, rows->read_i64(0), error) && take_text(schedule, rows->read_text_view(1), error) &&
            take_text(next_run_at, rows->read_text_view(2), error)))
        return std::unexpected(failure("Failed to list jobs", error));
      const std::optional<std::string> replacement = rewrite(schedule, next_run_at);
      if (!replacement) continue;
      update->reset();
      if (!bound(update->bind_text(1, *replacement), error) || !bound(update->bind_int64(2, rowid), error))
        return std::unexpected(failure("Failed to update job timestamps", error));
      if (auto ran = update->run(); !ran)
        return std::unexpected(failure("Failed to update job timestamps", ran.error()));
      ++changed;
    }
    if (auto committed = transaction->commit(); !committed)
      return std::unexpected(db::write_failure_text("Failed to commit transaction", committed.error(),
                                                    {"the jobs' next runs", kRunTimesMayBeStored}));
    return changed;
  });
}

std::expected<std::vector<ScheduledJob>, std::string> list_jobs(db::Connection& connection) {
  std::vector<ScheduledJob> jobs;
  auto listed = for_each_job(connection, [&](ScheduledJob& job) { jobs.push_back(std::move(job)); });
  if (!listed) return std::unexpected(std::move(listed.error()));
  return jobs;
}

std::expected<std::optional<ScheduledJob>, std::string> get_job(db::Connection& connection,
                                                                std::string_view id) {
  return guarded([&]() -> std::expected<std::optional<ScheduledJob>, std::string> {
    auto statement = connection.prepare(fmt::format("{} WHERE id = ?1", kSelectJobs));
    if (!statement) return std::unexpected(failure("Failed to prepare query", statement.error()));
    if (auto b = statement->bind_text(1, id); !b)
      return std::unexpected(failure("Failed to read job", b.error()));
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(failure("Failed to read job", stepped.error()));
    if (*stepped == db::StepResult::Done) return std::optional<ScheduledJob>();
    auto job = read_job(*statement);
    if (!job) return std::unexpected(failure("Failed to read job", job.error()));
    return std::optional<ScheduledJob>(std::move(*job));
  });
}

std::expected<void, std::string> save_job(db::Connection& connection, const ScheduledJob& job) {
  return guarded([&]() -> std::expected<void, std::string> {
    if (auto inserted = insert_job(connection, job); !inserted)
      return std::unexpected(
          db::write_failure_text("Failed to save job", inserted.error(), kUnflushedJobRow));
    return {};
  });
}

std::expected<void, db::Error> insert_job_row(db::Connection& connection, const ScheduledJob& job) {
  return db_guarded([&] { return insert_job(connection, job); });
}

std::expected<bool, std::string> import_job_if_new(db::Connection& connection, const ScheduledJob& job) {
  return guarded([&]() -> std::expected<bool, std::string> {
    // IMMEDIATE takes the write lock before the look-up, so no other
    // connection can insert the same dashboard job in between.
    auto transaction = db::Transaction::begin_immediate(connection);
    if (!transaction) return std::unexpected(failure("Failed to begin transaction", transaction.error()));
    if (job.server_job_id) {
      auto found = has_server_job(connection, *job.server_job_id);
      if (!found) return std::unexpected(failure("Failed to look up job", found.error()));
      if (*found) return false;
    }
    if (auto saved = save_job(connection, job); !saved) return std::unexpected(std::move(saved.error()));
    if (auto committed = transaction->commit(); !committed)
      return std::unexpected(db::write_failure_text("Failed to commit transaction", committed.error(),
                                                    {"the job's row", kUnflushedJobRow.outcome}));
    return true;
  });
}

std::expected<void, std::string> set_job_enabled(db::Connection& connection, std::string_view id,
                                                 bool enabled) {
  return guarded([&]() -> std::expected<void, std::string> {
    // The wanted value is written, never derived from a read: two commands
    // asking for the same state at once both leave the job in it.
    const std::string_view sql =
        enabled ? "UPDATE jobs SET enabled = 1 WHERE id = ?1" : "UPDATE jobs SET enabled = 0 WHERE id = ?1";
    return toggled(connection, id, enabled, run_with_texts(connection, sql, id));
  });
}

std::expected<void, std::string> enable_job(db::Connection& connection, std::string_view id,
                                            const std::optional<std::string>& next_run_at) {
  return guarded([&]() -> std::expected<void, std::string> {
    return toggled(connection, id, true,
                   run_with_texts(connection, "UPDATE jobs SET enabled = 1, next_run_at = ?1 WHERE id = ?2",
                                  next_run_at, id));
  });
}

std::expected<void, std::string> delete_job(db::Connection& connection, std::string_view id) {
  return guarded([&]() -> std::expected<void, std::string> {
    if (auto ran = run_with_texts(connection, "DELETE FROM jobs WHERE id = ?1", id); !ran)
      return std::unexpected(
          db::write_failure_text("Failed to delete job", ran.error(),
                                 {"its deletion", "the job may be deleted: `jobs list` shows whether"}));
    return {};
  });
}

std::expected<void, std::string> save_job_run(db::Connection& connection, const JobRun& run) {
  return guarded([&]() -> std::expected<void, std::string> {
    const std::string status(job_run_status_text(run.status));
    auto ran =
        run_with_texts(connection,
                       "INSERT INTO job_runs (id, job_id, status, started_at, completed_at, error_message) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                       run.id, run.job_id, status, run.started_at, run.completed_at, run.error_message);
    if (!ran)
      return std::unexpected(
          db::write_failure_text("Failed to save job run", ran.error(),
                                 {fmt::format("its {} row", status), "the run may be recorded"}));
    return {};
  });
}

std::expected<void, std::string> check_store_writable(db::Connection& connection) {
  return guarded([&]() -> std::expected<void, std::string> {
    // SQLite begins a write transaction on a file it could only open for
    // reading and refuses the first statement that writes; this one writes
    // no row, and the guard rolls it back: nothing reaches the file.
    constexpr std::string_view kWhat = "The store cannot be written, so the job was not run";
    auto transaction = db::Transaction::begin_immediate(connection);
    if (!transaction) return std::unexpected(failure(kWhat, transaction.error()));
    if (auto written = run_with_texts(connection, "DELETE FROM job_runs WHERE 0"); !written)
      return std::unexpected(failure(kWhat, written.error()));
    return {};
  });
}

std::expected<void, std::string> update_job_timestamps(db::Connection& connection, std::string_view id,
                                                       const std::optional<std::string>& last_run_at,
                                                       const std::optional<std::string>& next_run_at) {
  return guarded([&]() -> std::expected<void, std::string> {
    auto ran = run_with_texts(connection, "UPDATE jobs SET last_run_at = ?1, next_run_at = ?2 WHERE id = ?3",
                              last_run_at, next_run_at, id);
    if (!ran)
      return std::unexpected(db::write_failure_text("Failed to update job timestamps", ran.error(),
                                                    {"its run times", kRunTimesMayBeStored}));
    return {};
  });
}

}  // namespace zyr::jobs
