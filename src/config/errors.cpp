/*
 * Turns configuration errors into text in two forms. display gives messages for people; debug
 * names each variant and quotes its payload. ConfigError and ConfigSaveError hold a variant that
 * std::visit walks through an Overloaded set of lambdas, one per alternative. ValidationError and
 * ValidationWarning switch over their kinds instead. Each switch covers every enumerator and ends
 * with an empty string, which is reached only for a value outside them.
 */
#include "config/errors.hpp"

#include <fmt/format.h>

#include "config/agent_config.hpp"
#include "util/text.hpp"

namespace zyr::config {
namespace {

// Name("payload") with the payload in its quoted debug form.
std::string with_payload(std::string_view name, std::string_view payload) {
  // Example: name "ReadError" with a payload gives ReadError( followed by quote_debug's quoted
  // payload and ).
  return fmt::format("{}({})", name, text::quote_debug(payload));
}

// Joins the items' debug forms with ", " inside brackets. Two items give "[A, B]" and none gives
// "[]".
template <typename Item, typename Debug>
std::string debug_list(const std::vector<Item>& items, Debug debug_of) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_of(items[i]);
  }
  out += ']';
  return out;
}

// Inherits each lambda's operator(), so std::visit calls the one whose parameter matches the
// alternative held.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
// Clang before 17 deduces no aggregate's arguments without a guide.
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace

std::string ValidationError::display() const {
  switch (kind) {
    case Kind::InvalidDashboardUrl:
      return "dashboard_url must start with http:// or https://";
    case Kind::UnreachableDashboardUrl:
      // UnreachableDashboardUrl is the only kind whose message uses detail.
      return fmt::format("dashboard_url is not reachable: {}", detail);
    case Kind::InvalidApiKey:
      return "api_key is required and must be at least 16 characters";
    case Kind::InvalidApiKeyFormat:
      // This error names only the first prefix, while ApiKeyFormatWarning below names both.
      return fmt::format(
          "api_key format is invalid: must match pattern {} followed by alphanumeric characters",
          kApiKeyPrefixes[0]);
    case Kind::InvalidBandwidthLimit:
      return "bandwidth_limit_mbps must be greater than 0";
    case Kind::BandwidthLimitTooHigh:
      return "bandwidth_limit_mbps exceeds maximum reasonable value (100000 Mbps = 100 Gbps)";
    case Kind::InvalidLogLevel:
      return "log_level must be one of: error, warn, info, debug, trace";
  }
  return {};
}

std::string ValidationError::debug() const {
  switch (kind) {
    case Kind::InvalidDashboardUrl:
      return "InvalidDashboardUrl";
    case Kind::UnreachableDashboardUrl:
      return with_payload("UnreachableDashboardUrl", detail);
    case Kind::InvalidApiKey:
      return "InvalidApiKey";
    case Kind::InvalidApiKeyFormat:
      return "InvalidApiKeyFormat";
    case Kind::InvalidBandwidthLimit:
      return "InvalidBandwidthLimit";
    case Kind::BandwidthLimitTooHigh:
      return "BandwidthLimitTooHigh";
    case Kind::InvalidLogLevel:
      return "InvalidLogLevel";
  }
  return {};
}

std::string display(ValidationWarning warning) {
  switch (warning) {
    case ValidationWarning::BandwidthLimitNotSet:
      return "bandwidth_limit_mbps is not set, using default (unlimited)";
    case ValidationWarning::LogLevelNotSet:
      return "log_level is not set, using default (info)";
    case ValidationWarning::DashboardUrlNotSet:
      // The built-in URL is inserted so the message shows which URL takes effect.
      return fmt::format("dashboard_url is not set, using default ({})", kDefaultDashboardUrl);
    case ValidationWarning::ApiKeyFormatWarning:
      return fmt::format("api_key format is unusual (expected {} or {} prefix)", kApiKeyPrefixes[0],
                         kApiKeyPrefixes[1]);
  }
  return {};
}

std::string debug(ValidationWarning warning) {
  switch (warning) {
    case ValidationWarning::BandwidthLimitNotSet:
      return "BandwidthLimitNotSet";
    case ValidationWarning::LogLevelNotSet:
      return "LogLevelNotSet";
    case ValidationWarning::DashboardUrlNotSet:
      return "DashboardUrlNotSet";
    case ValidationWarning::ApiKeyFormatWarning:
      return "ApiKeyFormatWarning";
  }
  return {};
}

std::string ConfigError::display() const {
  return std::visit(
      Overloaded{
          [](const ReadError& e) { return fmt::format("Failed to read config file: {}", e.message); },
          [](const ParseError& e) { return fmt::format("Failed to parse config file: {}", e.message); },
          [](const ValidationErrors&) { return std::string{"Configuration validation failed"}; },
      },
      value);
}

std::string ConfigError::debug() const {
  return std::visit(
      Overloaded{
          [](const ReadError& e) { return with_payload("ReadError", e.message); },
          [](const ParseError& e) { return with_payload("ParseError", e.message); },
          [](const ValidationErrors& e) {
            // Doubled braces print literal ones. Example: "ValidationErrors { errors:
            // [InvalidApiKey], warnings: [LogLevelNotSet] }".
            return fmt::format(
                "ValidationErrors {{ errors: {}, warnings: {} }}",
                debug_list(e.report.errors, [](const ValidationError& error) { return error.debug(); }),
                debug_list(e.report.warnings,
                           [](ValidationWarning warning) { return config::debug(warning); }));
          },
      },
      value);
}

std::string ConfigSaveError::display() const {
  return std::visit(
      Overloaded{
          [](const SerializeError& e) { return fmt::format("Failed to serialize config: {}", e.message); },
          [](const WriteError& e) { return fmt::format("Failed to write config file: {}", e.message); },
      },
      value);
}

// Mirrors display, naming the alternative and quoting its message.
std::string ConfigSaveError::debug() const {
  return std::visit(Overloaded{
                        [](const SerializeError& e) { return with_payload("SerializeError", e.message); },
                        [](const WriteError& e) { return with_payload("WriteError", e.message); },
                    },
                    value);
}

}  // namespace zyr::config
