#pragma once

#include <string_view>

namespace zyr::cli {

// The log target of the command layer's own events.
inline constexpr std::string_view kCliLogTarget = "zyr_agent_cli";

}  // namespace zyr::cli
