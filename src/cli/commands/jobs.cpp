/*
 * Runs the jobs command: it reads the config path from whichever subcommand was parsed, loads the
 * configuration, opens the agent database and builds a scheduler over a new transfer queue, then
 * dispatches on the subcommand variant. Create and run-now are awaited as tasks, while list,
 * delete, enable and disable run synchronously on the same scheduler. If preparation fails, the
 * command ends before any subcommand runs, and store failures become message errors.
 */
#include <filesystem>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "cli/commands/agent_database.hpp"
#include "cli/commands/commands.hpp"
#include "cli/commands/jobs_subcommands.hpp"
#include "cli/config_report.hpp"

namespace zyr::cli {
namespace {

// Passes a success through as an empty result and turns a store failure into a message error
// carrying the store's text.
CommandResult store_result(const std::expected<void, std::string>& result) {
  if (!result) return std::unexpected(CommandError::message(result.error()));
  return {};
}

// A failed delete returns the store's message and prints nothing; the confirmation line appears
// only after delete_job succeeded.
CommandResult jobs_delete(const job_command::Delete& args, jobs::JobScheduler& scheduler, Console& console) {
  if (auto deleted = scheduler.delete_job(args.id); !deleted) return store_result(deleted);
  console.out(fmt::format("Job {} deleted.\n", args.id));
  return {};
}

// Leaves the job in the wanted state; writes it only when it is in the other.
CommandResult jobs_set_enabled(const std::string& id, bool wanted, jobs::JobScheduler& scheduler,
                               Console& console) {
  const std::string_view word = wanted ? "enabled" : "disabled";
  auto job = scheduler.get_job(id);
  // The outer expected fails when the store cannot be read; an empty inner optional, checked next,
  // means no job has this id.
  if (!job) return std::unexpected(CommandError::message(job.error()));
  if (!*job) return std::unexpected(CommandError::message(fmt::format("Job {} not found", id)));
  if ((*job)->enabled == wanted) {
    // A job already in the wanted state is reported and counts as success; nothing is written to
    // the store.
    console.out(fmt::format("Job {} was already {}.\n", id, word));
    return {};
  }
  const auto stored =
      wanted ? scheduler.enable_job(id, (*job)->schedule) : scheduler.set_job_enabled(id, false);
  if (!stored) return store_result(stored);
  console.out(fmt::format("Job {} {}.\n", id, word));
  return {};
}

// The preparation every subcommand shares, in order: configuration, the
// database folder, the database, a fresh queue and the handle on them.
struct Prepared {
  config::AgentConfig config;
  jobs::JobScheduler scheduler;
};

std::expected<Prepared, CommandError> prepare(const std::optional<std::filesystem::path>& config_path,
                                              Console& console) {
  // The configuration is loaded before the database is opened, so a configuration that fails to
  // load ends the command without opening the database.
  auto loaded = load_command_config(config_path, console);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto database = open_agent_database();
  if (!database) return std::unexpected(std::move(database.error()));
  // The database connection is moved into the scheduler, which works on it from here on.
  return Prepared{std::move(loaded->config),
                  jobs::JobScheduler(core::new_transfer_queue(), std::move(database->connection))};
}

}  // namespace

runtime::Task<CommandResult> cmd_jobs(command::Jobs args, Console& console) {
  // Every subcommand alternative has a config member, so one generic lambda reads it whatever was
  // parsed.
  const auto config_path = std::visit([](const auto& subcommand) { return subcommand.config; }, args.command);
  auto prepared = prepare(config_path, console);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  jobs::JobScheduler& scheduler = prepared->scheduler;
  const config::AgentConfig& config = prepared->config;

  if (auto* create = std::get_if<job_command::Create>(&args.command)) {
    // The arguments are moved out of the variant into a local, then into the by-value parameter of
    // the awaited task.
    job_command::Create create_args = std::move(*create);
    co_return co_await jobs_create(std::move(create_args), config, scheduler, console);
  }
  if (auto* run_now = std::get_if<job_command::RunNow>(&args.command)) {
    job_command::RunNow run_args = std::move(*run_now);
    co_return co_await jobs_run_now(std::move(run_args), config, scheduler, console);
  }
  if (auto* list = std::get_if<job_command::List>(&args.command))
    co_return jobs_list(*list, scheduler, console);
  if (auto* remove = std::get_if<job_command::Delete>(&args.command))
    co_return jobs_delete(*remove, scheduler, console);
  if (auto* enable = std::get_if<job_command::Enable>(&args.command))
    co_return jobs_set_enabled(enable->id, true, scheduler, console);
  // After the checks above Disable is the only alternative left; std::get throws
  // bad_variant_access if the variant holds anything else.
  const auto& disable = std::get<job_command::Disable>(args.command);
  co_return jobs_set_enabled(disable.id, false, scheduler, console);
}

}  // namespace zyr::cli
