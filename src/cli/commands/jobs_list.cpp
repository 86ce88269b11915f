#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// The rows are laid out in pieces of about this size, kept until every row
// has been read and then written one piece at a time: a growing piece is never
// moved into a larger one, so the listing costs its text once, and each write
// is large enough to cost little.
constexpr std::size_t kPieceBytes = std::size_t{64} * 1024;

}  // namespace

CommandResult jobs_list(const job_command::List& args, jobs::JobScheduler& scheduler, Console& console) {
  // One pass over the table counts the jobs for the title and lays out the
  // rows to show; nothing is written before the last row was read, so a row
  // that cannot be read ends the command with nothing printed.
  std::size_t total = 0;
  std::size_t enabled = 0;
  std::vector<std::string> pieces;
  auto listed = scheduler.for_each_job([&](jobs::ScheduledJob& job) {
    ++total;
    if (job.enabled) ++enabled;
    if (args.enabled && !job.enabled) return;
    if (pieces.empty() || pieces.back().size() >= kPieceBytes) {
      pieces.emplace_back().reserve(kPieceBytes + kPieceBytes / 4);
    }
    append_job_lines(pieces.back(), job);
  });
  if (!listed) return std::unexpected(CommandError::message(listed.error()));
  if (total == 0) {
    console.out("No scheduled jobs found.\n");
    return {};
  }
  console.out(fmt::format("Scheduled Jobs ({}/{}):\n", args.enabled ? enabled : total, total) +
              table_header(kJobColumns));
  for (const std::string& piece : pieces) console.out(piece);
  return {};
}

}  // namespace zyr::cli
