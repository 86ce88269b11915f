#pragma once
// What `start` holds from start-up until it returns; graceful_shutdown works
// on it. Tasks get copies of the values they need when they are spawned:
// only the queue, the HTTP client and the token registry are shared with them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent_receiver/token_registry.hpp"
#include "config/agent_config.hpp"
#include "core/queue.hpp"
#include "db/sqlite.hpp"
#include "net/http.hpp"
#include "util/checked_folder.hpp"
#include "util/receiver_port.hpp"
#include "util/runtime/runtime.hpp"
#include "util/trusted_path.hpp"

namespace zyr::cli {

struct StartContext {
  // The loaded configuration with the --dashboard-url override applied and,
  // after a registration, the new agent_id and agent_key.
  config::AgentConfig config;
  std::filesystem::path config_file;  // where registration saves the configuration
  // The folder that holds it, checked when it was loaded, and its name there.
  std::optional<files::FilePlace> config_place;
  bool config_at_default_location = true;  // no --config
  std::string dashboard_url;               // effective base URL, used as given
  std::string api_key;                     // the configuration's key (not blank)
  std::string app_version;
  std::filesystem::path db_path;
  // Opened at start-up and used by nothing: held so the file stays open (and
  // migrated) for the whole run.
  std::optional<db::Connection> db_connection;
  std::shared_ptr<core::TransferQueue> queue;
  std::optional<net::HttpClient> http_client;  // one client for registration, heartbeats, update checks
  std::string agent_key;                       // empty: unregistered
  bool registered = false;                     // agent_key is not empty
  // Checked and held open at start-up: the PID file is written and removed
  // through it.
  std::shared_ptr<const files::CheckedFolder> data_folder;
  std::filesystem::path pid_path;                // the PID file's path, for the texts
  bool pid_file_written = false;                 // by this start: the shutdown removes it
  bool running = false;                          // start-up completed: every task of the agent started
  agent_receiver::TokenRegistry token_registry;  // lent to the receiver task
  std::uint16_t receiver_port = kDefaultReceiverPort;
  std::uint64_t shutdown_timeout_secs = 60;  // how long shutdown waits for running transfers
  // Listens for SIGINT and SIGTERM from the first step of start-up. The
  // runtime keeps it until it is gone itself, so that a later signal, swallowed
  // or ending a wait of the shutdown, never ends the process by the default
  // action.
  runtime::ShutdownSignals* signals = nullptr;
  // How many of the two came since the first step.
  std::function<unsigned()> signal_count;

  runtime::TaskHandle cron_task;  // never aborted
  std::optional<runtime::TaskHandle> heartbeat_task;
  std::optional<runtime::TaskHandle> ws_task;
  runtime::TaskHandle receiver_task;  // never aborted
  std::optional<runtime::TaskHandle> server_sync_task;
  std::optional<runtime::TaskHandle> version_check_task;
};

}  // namespace zyr::cli
