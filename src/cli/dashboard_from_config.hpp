#pragma once

#include <optional>

#include "config/agent_config.hpp"
#include "dashboard/client.hpp"

namespace zyr::cli {

// The dashboard client of the one-shot commands (list-transfers, jobs create,
// jobs run-now). Absent unless the configuration has both dashboard_url and
// api_key (an empty text counts as present); otherwise the default client
// settings with that base URL and key and the client switched on. A client
// that cannot be built is absent too, without a message. The built-in
// dashboard URL is never used here.
std::optional<dashboard::DashboardClient> dashboard_client_from_config(const config::AgentConfig& config);

}  // namespace zyr::cli
