#include "cli/commands/start_tasks.hpp"

#include <utility>

#include "agent_receiver/receiver.hpp"
#include "cli/log_target.hpp"
#include "util/log.hpp"

namespace zyr::cli {

void spawn_startup_update_check(runtime::Executor /*executor*/, std::string /*app_version*/,
                                dashboard::HttpClient /*client*/) {}

std::optional<runtime::TaskHandle> spawn_ws_channel(runtime::Executor /*executor*/,
                                                    std::string /*dashboard_url*/, std::string /*agent_key*/,
                                                    std::shared_ptr<core::TransferQueue> /*queue*/) {
  return std::nullopt;
}

runtime::TaskHandle spawn_agent_receiver(runtime::Executor executor, agent_receiver::TokenRegistry registry,
                                         std::uint16_t port, bool enabled) {
  auto handle =
      runtime::spawn(executor, agent_receiver::run_agent_receiver(std::move(registry), port, enabled));
  log::info(kCliLogTarget, "Agent receiver started on port {}", port);
  return handle;
}

std::optional<runtime::TaskHandle> spawn_server_sync(runtime::Executor /*executor*/, std::string /*db_path*/,
                                                     std::string /*dashboard_url*/, std::string /*agent_key*/,
                                                     std::string /*agent_id*/,
                                                     std::shared_ptr<core::TransferQueue> /*queue*/) {
  return std::nullopt;
}

std::optional<runtime::TaskHandle> start_version_check_task(runtime::Executor /*executor*/,
                                                            dashboard::HttpClient /*client*/,
                                                            std::string /*app_version*/, bool enabled,
                                                            std::uint32_t /*hours*/) {
  if (!enabled) log::info(kCliLogTarget, "Auto-update checks disabled in config");
  return std::nullopt;
}

}  // namespace zyr::cli
