#pragma once

#include <expected>
#include <string>

#include "util/runtime/runtime.hpp"

namespace zyr::cli {

// GET <url without its trailing slashes>/api/health once, with a client of its
// own (5-second total timeout, no X-API-Key, redirects not followed); a final
// status from 200 to 399 is success. Errors: "Failed to create HTTP client: {}",
// "Failed to connect to dashboard: {}", "Dashboard returned unexpected status:
// {}" with the code and its reason phrase ("404 Not Found"). Never throws.
[[nodiscard]] runtime::Task<std::expected<void, std::string>> check_dashboard_health(std::string url);

}  // namespace zyr::cli
