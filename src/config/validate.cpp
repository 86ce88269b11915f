/*
 * Checks a decoded AgentConfig against value rules and gathers every finding into one
 * ValidationReport instead of stopping at the first. Errors and warnings keep the order in which
 * the four checks run: dashboard URL, API key, bandwidth limit, log level. An unset URL, bandwidth
 * limit or log level is only a warning, while an unset API key is an error.
 */
#include "config/validate.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "util/text.hpp"

namespace zyr::config {
namespace {

using Kind = ValidationError::Kind;

constexpr std::size_t kMinimumApiKeyBytes = 16;
constexpr std::uint64_t kMaximumBandwidthMbps = 100000;
constexpr std::array<std::string_view, 5> kLogLevels = {"error", "warn", "info", "debug", "trace"};

void check_dashboard_url(const AgentConfig& config, ValidationReport& report) {
  if (!config.dashboard_url) {
    report.warnings.push_back(ValidationWarning::DashboardUrlNotSet);
    return;
  }
  const std::string_view url = *config.dashboard_url;
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    report.errors.push_back({Kind::InvalidDashboardUrl, {}});
  }
}

// The length rule counts the stored bytes, white space included; only the
// emptiness and prefix rules look at the trimmed key.
void check_api_key(const AgentConfig& config, ValidationReport& report) {
  if (!config.api_key) {
    report.errors.push_back({Kind::InvalidApiKey, {}});
    return;
  }
  const std::string_view key = *config.api_key;
  const std::string_view trimmed = text::trim_white_space(key);
  // For example, sixteen spaces fail as empty, while two spaces followed by "abcdefghijklmn" make
  // 16 bytes and pass the length rule with only 14 non-space bytes.
  if (trimmed.empty() || key.size() < kMinimumApiKeyBytes) {
    report.errors.push_back({Kind::InvalidApiKey, {}});
    return;
  }
  // The trimmed key is matched, so leading white space does not hide a known prefix. An unknown
  // prefix is only a warning.
  const bool known_prefix = std::ranges::any_of(
      kApiKeyPrefixes, [&](std::string_view prefix) { return trimmed.starts_with(prefix); });
  if (!known_prefix) report.warnings.push_back(ValidationWarning::ApiKeyFormatWarning);
}

void check_bandwidth_limit(const AgentConfig& config, ValidationReport& report) {
  if (!config.bandwidth_limit_mbps) {
    report.warnings.push_back(ValidationWarning::BandwidthLimitNotSet);
  } else if (*config.bandwidth_limit_mbps == 0) {
    report.errors.push_back({Kind::InvalidBandwidthLimit, {}});
  } else if (*config.bandwidth_limit_mbps > kMaximumBandwidthMbps) {
    report.errors.push_back({Kind::BandwidthLimitTooHigh, {}});
  }
}

void check_log_level(const AgentConfig& config, ValidationReport& report) {
  if (!config.log_level) {
    report.warnings.push_back(ValidationWarning::LogLevelNotSet);
  } else if (std::ranges::find(kLogLevels, *config.log_level) == kLogLevels.end()) {
    report.errors.push_back({Kind::InvalidLogLevel, {}});
  }
}

}  // namespace

ValidationReport validate_config(const AgentConfig& config) {
  ValidationReport report;
  check_dashboard_url(config, report);
  check_api_key(config, report);
  check_bandwidth_limit(config, report);
  check_log_level(config, report);
  return report;
}

}  // namespace zyr::config
