#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "cli/commands/jobs_subcommands.hpp"
#include "cli/listing.hpp"

namespace zyr::cli {
namespace {

constexpr std::array<Column, 5> kJobColumns = {
    {{"Status", 12}, {"Name", 20}, {"Schedule", 12}, {"Source", 30}, {"Destination", 30}}};

constexpr std::string_view kDetailIndent = "            ";

std::string job_lines(const jobs::ScheduledJob& job) {
  const std::array<std::string, 5> cells = {job.enabled ? "Enabled" : "Disabled", text_for_terminal(job.name),
                                            cut_cell(text_for_terminal(job.schedule), 12),
                                            cut_cell(text_for_terminal(job.source), 30),
                                            cut_cell(text_for_terminal(job.destination), 30)};
  std::string lines = table_line(kJobColumns, cells);
  if (job.next_run_at)
    lines += fmt::format("{}Next run: {}\n", kDetailIndent, text_for_terminal(*job.next_run_at));
  if (job.last_run_at)
    lines += fmt::format("{}Last run: {}\n", kDetailIndent, text_for_terminal(*job.last_run_at));
  return lines;
}

}  // namespace

CommandResult jobs_list(const job_command::List& args, jobs::JobScheduler& scheduler, Console& console) {
  auto jobs = scheduler.list_jobs();
  if (!jobs) return std::unexpected(CommandError::message(jobs.error()));
  if (jobs->empty()) {
    console.out("No scheduled jobs found.\n");
    return {};
  }
  const auto enabled = static_cast<std::size_t>(
      std::count_if(jobs->begin(), jobs->end(), [](const jobs::ScheduledJob& job) { return job.enabled; }));
  std::string text =
      fmt::format("Scheduled Jobs ({}/{}):\n", args.enabled ? enabled : jobs->size(), jobs->size());
  text += table_header(kJobColumns);
  for (const jobs::ScheduledJob& job : *jobs) {
    if (args.enabled && !job.enabled) continue;
    text += job_lines(job);
  }
  console.out(text);
  return {};
}

}  // namespace zyr::cli
