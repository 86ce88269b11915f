#pragma once

#include "config/agent_config.hpp"
#include "config/errors.hpp"

namespace zyr::config {

// Checks dashboard_url, api_key, bandwidth_limit_mbps and log_level, in this
// order, each adding at most one entry to one of the two lists. Never fails and
// leaves the record unchanged.
ValidationReport validate_config(const AgentConfig& config);

}  // namespace zyr::config
