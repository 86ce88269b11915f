#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "cli/agent_paths.hpp"
#include "cli/commands/agent_database.hpp"
#include "cli/commands/commands.hpp"
#include "cli/commands/graceful_shutdown.hpp"
#include "cli/commands/register_agent.hpp"
#include "cli/commands/start_context.hpp"
#include "cli/commands/start_settings.hpp"
#include "cli/commands/start_tasks.hpp"
#include "cli/config_report.hpp"
#include "cli/log_target.hpp"
#include "cli/pid.hpp"
#include "config/config_file.hpp"
#include "dashboard/heartbeat.hpp"
#include "db/store_vfs.hpp"
#include "jobs/cron_scheduler.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/receiver_port.hpp"
#include "util/runtime/process_signals.hpp"
#include "util/text.hpp"

namespace zyr::cli {
namespace {

bool has_usable_api_key(const config::AgentConfig& config) {
  return config.api_key && !text::trim_white_space(*config.api_key).empty();
}

std::unexpected<CommandError> message_error(std::string text) {
  return std::unexpected(CommandError::message(text));
}

// Reuses the stored identity when both keys are present (even empty), else
// registers; a successful registration is saved before anything else runs.
runtime::Task<CommandResult> establish_identity(StartContext& context) {
  config::AgentConfig& config = context.config;
  if (config.agent_id && config.agent_key) {
    log::info(kCliLogTarget, "Using existing agent_id: {} (key stored)", *config.agent_id);
    context.agent_key = *config.agent_key;
  } else {
    auto identity = co_await register_agent(*context.http_client, context.dashboard_url, context.api_key,
                                            context.app_version);
    if (identity) {
      log::info(kCliLogTarget, "Agent registered: agent_id={}", identity->agent_id);
      config.agent_id = identity->agent_id;
      config.agent_key = identity->agent_key;
      auto place = config_save_place(std::move(context.config_place), context.config_file,
                                     context.config_at_default_location);
      if (!place) co_return std::unexpected(std::move(place.error()));
      if (auto saved = config::save_config(config, place->folder, place->name); !saved) {
        co_return std::unexpected(CommandError::typed(saved.error()));
      }
      context.agent_key = identity->agent_key;
    } else {
      log::warn(kCliLogTarget, "Registration failed (running without heartbeat): {}", identity.error());
      context.agent_key.clear();
    }
  }
  context.registered = !context.agent_key.empty();
  co_return CommandResult{};
}

std::chrono::nanoseconds heartbeat_period() {
  const auto testing = heartbeat_period_for_testing(paths::process_env(kHeartbeatPeriodTestingVariable));
  if (testing) return *testing;
  return dashboard::kHeartbeatPeriod;
}

// The configuration `start` runs with. The built-in default record (no
// configuration file) has no key: refused before anything is started or
// created.
std::expected<LoadedConfig, CommandError> load_start_config(const command::Start& args, Console& console) {
  auto loaded = load_command_config(args.config, console);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!has_usable_api_key(loaded->config)) {
    return std::unexpected(
        CommandError::verbatim("No API key configured. Run: ./zyr-agent-cli configure --api-key YOUR_KEY"));
  }
  return loaded;
}

// The loaded record with the --dashboard-url override applied over it.
void take_settings(StartContext& context, LoadedConfig loaded, const command::Start& args) {
  context.config = std::move(loaded.config);
  context.config_file = std::move(loaded.path);
  context.config_place = std::move(loaded.place);
  context.config_at_default_location = !args.config;
  if (args.dashboard_url) context.config.dashboard_url = *args.dashboard_url;
  context.dashboard_url = default_dashboard_url(context.config.dashboard_url);
  context.api_key = *context.config.api_key;
  context.app_version = context.config.app_version;
}

// Checks the data folder with the store's files and the PID file, creates the
// folder, and opens (and migrates) the database in it. The PID file is checked
// here, before anything is written, though it is written only once the agent
// has its identity. On the pool: a store that is slow to open or migrate holds
// no worker, and a signal meanwhile ends the wait at once (the step runs on to
// its end unawaited).
runtime::Task<CommandResult> open_store(StartContext& context) {
  auto job = [] { return open_agent_database(DataFiles::StoreAndPid); };
  auto opened = co_await runtime::spawn_blocking(std::move(job));
  if (!opened) co_return message_error(fmt::format("Blocking task error: {}", opened.error().display()));
  if (!*opened) co_return std::unexpected(std::move(opened->error()));
  context.data_folder = std::move((*opened)->folder);
  context.pid_path = pid_file_path(std::nullopt);
  // The later connections (cron, server sync) reach the store by this path,
  // and so through the folder checked here.
  context.db_path = db::path_in(*context.data_folder, kStoreFileName);
  context.db_connection.emplace(std::move((*opened)->connection));
  co_return CommandResult{};
}

// What runs whether or not the agent is registered and is needed before the
// identity: the transfer queue with its cron task, and the HTTP client with
// the start-up update check.
CommandResult start_local_work(const runtime::Executor& executor, StartContext& context) {
  context.queue = core::new_transfer_queue();
  context.cron_task = jobs::start_cron_scheduler(executor, context.db_path.string(), context.queue);
  auto client = net::HttpClient::create();
  if (!client) return message_error(fmt::format("Failed to build HTTP client: {}", client.error().display()));
  context.http_client.emplace(std::move(*client));
  spawn_startup_update_check(executor, context.app_version, *context.http_client);
  return {};
}

// The tasks of the running agent, in their start-up order, and the line that
// says it runs: heartbeat, job channel and server sync only with an identity.
void start_agent_tasks(const runtime::Executor& executor, StartContext& context, Console& console) {
  const std::string agent_id = context.config.agent_id.value_or(std::string());
  if (context.registered) {
    console.out(fmt::format("ZYR Agent started (agent_id={}). Press Ctrl+C to stop.\n", agent_id));
    auto heartbeat =
        dashboard::run_heartbeat_loop(context.dashboard_url, context.agent_key, agent_id, context.app_version,
                                      *context.http_client, heartbeat_period());
    context.heartbeat_task = runtime::spawn(executor, std::move(heartbeat));
    context.ws_task = spawn_ws_channel(executor, context.dashboard_url, context.agent_key, context.queue);
  }

  context.receiver_port = context.config.receiver_port.value_or(kDefaultReceiverPort);
  context.receiver_task = spawn_agent_receiver(executor, context.token_registry, context.receiver_port,
                                               context.config.receiver_enabled.value_or(true));

  if (context.registered) {
    context.server_sync_task = spawn_server_sync(executor, context.db_path.string(), context.dashboard_url,
                                                 context.agent_key, agent_id, context.queue);
  }

  const auto& auto_update = context.config.auto_update;
  const bool updates_enabled = auto_update ? auto_update->enabled.value_or(true) : true;
  const std::uint32_t update_hours = auto_update ? auto_update->check_interval_hours.value_or(1) : 1;
  context.version_check_task = start_version_check_task(executor, *context.http_client, context.app_version,
                                                        updates_enabled, update_hours);

  if (!context.registered) console.out("ZYR Agent started (unregistered). Press Ctrl+C to stop.\n");
}

// Steps 1 to 16 of start-up, in order, on `context`. Between the steps that
// do not suspend stand suspension points of their own (yield_now), so that the
// signal watch (cmd_start) ends start-up at the step where the signal finds
// it, and `context` then holds what had been started.
runtime::Task<CommandResult> start_up(command::Start args, StartContext& context, Console& console) {
  auto loaded = load_start_config(args, console);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  take_settings(context, std::move(*loaded), args);
  co_await runtime::yield_now();
  if (auto opened = co_await open_store(context); !opened) co_return opened;

  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  if (auto started = start_local_work(executor, context); !started) co_return started;
  if (auto identity = co_await establish_identity(context); !identity) co_return identity;
  co_await runtime::yield_now();
  if (auto written = write_pid_file(*context.data_folder, std::string(kPidFileName), context.pid_path);
      !written)
    co_return message_error(written.error());
  context.pid_file_written = true;
  co_await runtime::yield_now();

  if (args.daemon) {
    console.out("Starting ZYR Agent in background...\n");
    console.out("Daemon mode not yet implemented. Running in foreground.\n");
  }
  start_agent_tasks(executor, context, console);
  context.running = true;
  co_return CommandResult{};
}

runtime::Task<void> start_up_into(command::Start args, StartContext& context, Console& console,
                                  std::shared_ptr<CommandResult> outcome) {
  *outcome = co_await start_up(std::move(args), context, console);
}

}  // namespace

// SIGINT and SIGTERM are this command's from its first step, whatever the
// process inherited (agent_main holds them until then), to the end of the
// process. Start-up runs under their watch: a signal logs its line, ends
// start-up at its next suspension point and stops what had been started, as a
// graceful stop does. An error of start-up ends the command with that error,
// without those steps.
runtime::Task<CommandResult> cmd_start(command::Start args, Console& console) {
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  StartContext context;
  context.signals =
      &runtime::keep_until_runtime_ends(executor, std::make_unique<runtime::ShutdownSignals>(executor));
  context.signal_count = runtime::count_shutdown_signals(executor);
  context.signals->receive_on_this_thread();
  context.shutdown_timeout_secs = shutdown_timeout_secs_from(paths::process_env(kShutdownTimeoutVariable));

  auto outcome = std::make_shared<CommandResult>();
  std::function<bool()> abort_at_once;
  // Logged as the signal comes, not once start-up has unwound: a step held in
  // a system call (a rename on a hung disk) may end long after it.
  std::function<void(int)> log_signal = [](int number) { log_shutdown_signal(number); };
  const auto signalled = co_await runtime::run_unless_signalled(
      *context.signals, start_up_into(std::move(args), context, console, outcome), std::move(abort_at_once),
      std::move(log_signal));
  if (!*outcome) co_return std::move(*outcome);
  if (!signalled) co_return co_await graceful_shutdown(context, console);
  co_return co_await stop_agent(context, console);
}

}  // namespace zyr::cli
