#include "config/agent_config.hpp"

#include "util/receiver_port.hpp"

namespace zyr::config {

// constinit: other translation units may read it during their own static
// initialisation.
constinit const std::string_view kDefaultDashboardUrl = ZYR_DEFAULT_DASHBOARD_URL;

AgentConfig default_agent_config() {
  AgentConfig config;
  config.dashboard_url = std::string{kDefaultDashboardUrl};
  config.telemetry_enabled = true;
  config.app_version = "0.6.1";
  config.auto_update = AutoUpdateConfig{.enabled = true, .check_interval_hours = 1};
  config.receiver_port = kDefaultReceiverPort;
  config.receiver_enabled = true;
  return config;
}

}  // namespace zyr::config
