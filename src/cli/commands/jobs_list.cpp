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

// Text that is built in pieces of about kPieceBytes and written piece by
// piece: a listing of thousands of jobs is never copied into a larger buffer
// as it grows, and each page of it is written to once.
class PieceBuffer final {
 public:
  // The piece to append the next row to.
  std::string& current() {
    if (pieces_.empty() || pieces_.back().size() >= kPieceBytes) {
      pieces_.emplace_back();
      pieces_.back().reserve(kPieceBytes + kPieceBytes / 4);
    }
    return pieces_.back();
  }
  void write_to(Console& console) const {
    for (const std::string& piece : pieces_) console.out(piece);
  }

 private:
  static constexpr std::size_t kPieceBytes = std::size_t{64} * 1024;
  std::vector<std::string> pieces_;
};

}  // namespace

CommandResult jobs_list(const job_command::List& args, jobs::JobScheduler& scheduler, Console& console) {
  // The rows are formatted as they are read; nothing is printed before the
  // last one has been read, so a row that fails to read still shows nothing.
  PieceBuffer rows;
  std::size_t total = 0;
  std::size_t enabled = 0;
  auto listed = scheduler.for_each_job([&](jobs::ScheduledJob& job) {
    ++total;
    if (job.enabled) ++enabled;
    if (args.enabled && !job.enabled) return;
    append_job_lines(rows.current(), job);
  });
  if (!listed) return std::unexpected(CommandError::message(listed.error()));
  if (total == 0) {
    console.out("No scheduled jobs found.\n");
    return {};
  }
  std::string text = fmt::format("Scheduled Jobs ({}/{}):\n", args.enabled ? enabled : total, total);
  text += table_header(kJobColumns);
  console.out(text);
  rows.write_to(console);
  return {};
}

}  // namespace zyr::cli
