/*
 * Builds the one-shot commands' dashboard client from the configuration, giving nothing when
 * either setting is missing or DashboardClient::create fails.
 */
#include "cli/dashboard_from_config.hpp"

#include <utility>

namespace zyr::cli {

std::optional<dashboard::DashboardClient> dashboard_client_from_config(const config::AgentConfig& config) {
  if (!config.dashboard_url || !config.api_key) return std::nullopt;
  dashboard::DashboardClientConfig settings;
  settings.base_url = *config.dashboard_url;
  settings.api_key = *config.api_key;
  settings.client_enabled = true;
  auto client = dashboard::DashboardClient::create(std::move(settings));
  if (!client) return std::nullopt;
  return std::move(*client);
}

}  // namespace zyr::cli
