#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cli/commands/jobs_subcommands.hpp"
#include "cli/listing.hpp"

namespace zyr::cli {
namespace {

constexpr std::array<Column, 5> kJobColumns = {
    {{"Status", 12}, {"Name", 20}, {"Schedule", 12}, {"Source", 30}, {"Destination", 30}}};

constexpr std::string_view kDetailIndent = "            ";

void append_detail(std::string& out, std::string_view label, std::string_view value) {
  out += kDetailIndent;
  out += label;
  append_for_terminal(out, value);
  out += '\n';
}

// The job's table line and its detail lines, appended in place: a listing of
// many jobs builds no text per row.
void append_job_lines(std::string& out, const jobs::ScheduledJob& job) {
  append_cell(out, job.enabled ? "Enabled" : "Disabled", kJobColumns[0].width);
  out += ' ';
  append_cell(out, job.name, kJobColumns[1].width);
  out += ' ';
  append_cell(out, job.schedule, kJobColumns[2].width, 12);
  out += ' ';
  append_cell(out, job.source, kJobColumns[3].width, 30);
  out += ' ';
  append_cell(out, job.destination, kJobColumns[4].width, 30);
  out += '\n';
  if (job.next_run_at) append_detail(out, "Next run: ", *job.next_run_at);
  if (job.last_run_at) append_detail(out, "Last run: ", *job.last_run_at);
}

// The listing is written in pieces of about this size: a listing of many jobs
// is never held whole, and each write is large enough to cost little.
constexpr std::size_t kPieceBytes = std::size_t{64} * 1024;

}  // namespace

CommandResult jobs_list(const job_command::List& args, jobs::JobScheduler& scheduler, Console& console) {
  // The first pass counts the jobs for the title and reads every row, so that
  // a row that cannot be read ends the command before anything is printed;
  // the second pass, over the same state of the table, prints the rows as it
  // reads them.
  std::size_t total = 0;
  std::size_t enabled = 0;
  std::string text;
  bool titled = false;
  auto listed = scheduler.for_each_job_after_survey(
      [&](const jobs::ScheduledJob& job) {
        ++total;
        if (job.enabled) ++enabled;
      },
      [&](jobs::ScheduledJob& job) {
        if (!titled) {
          text.reserve(kPieceBytes + kPieceBytes / 4);
          text += fmt::format("Scheduled Jobs ({}/{}):\n", args.enabled ? enabled : total, total);
          text += table_header(kJobColumns);
          titled = true;
        }
        if (args.enabled && !job.enabled) return;
        append_job_lines(text, job);
        if (text.size() >= kPieceBytes) {
          console.out(text);
          text.clear();
        }
      });
  if (!listed) return std::unexpected(CommandError::message(listed.error()));
  if (total == 0) {
    console.out("No scheduled jobs found.\n");
    return {};
  }
  console.out(text);
  return {};
}

}  // namespace zyr::cli
