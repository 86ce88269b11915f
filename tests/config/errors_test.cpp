/*
 * Fixes the two texts each configuration error type gives: display() for people and debug() for
 * diagnostics. It covers ValidationError, the ValidationWarning enum through the free display and
 * debug functions, the ConfigError variants and ConfigSaveError. Each test walks a table of values
 * with both expected strings. debug() writes a detail-free kind as its bare name, a kind with
 * detail as Name("escaped detail"), and ValidationErrors as a struct holding an errors list and a
 * warnings list.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/errors.hpp"

namespace zyr::config {
namespace {

using Kind = ValidationError::Kind;

// Only UnreachableDashboardUrl carries detail. display() appends it raw, while debug() escapes
// quotes, newlines and backslashes; the third case shows all three.
TEST(ConfigTexts, ValidationErrorDisplayAndDebug) {
  struct Case {
    ValidationError error;
    std::string display;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {{Kind::InvalidDashboardUrl, {}},
       "dashboard_url must start with http:// or https://",
       "InvalidDashboardUrl"},
      {{Kind::UnreachableDashboardUrl, "timed out"},
       "dashboard_url is not reachable: timed out",
       "UnreachableDashboardUrl(\"timed out\")"},
      {{Kind::UnreachableDashboardUrl, "say \"hi\"\n\\"},
       "dashboard_url is not reachable: say \"hi\"\n\\",
       "UnreachableDashboardUrl(\"say \\\"hi\\\"\\n\\\\\")"},
      {{Kind::InvalidApiKey, {}}, "api_key is required and must be at least 16 characters", "InvalidApiKey"},
      {{Kind::InvalidApiKeyFormat, {}},
       "api_key format is invalid: must match pattern zyrpk_ followed by alphanumeric characters",
       "InvalidApiKeyFormat"},
      {{Kind::InvalidBandwidthLimit, {}},
       "bandwidth_limit_mbps must be greater than 0",
       "InvalidBandwidthLimit"},
      {{Kind::BandwidthLimitTooHigh, {}},
       "bandwidth_limit_mbps exceeds maximum reasonable value (100000 Mbps = 100 Gbps)",
       "BandwidthLimitTooHigh"},
      {{Kind::InvalidLogLevel, {}},
       "log_level must be one of: error, warn, info, debug, trace",
       "InvalidLogLevel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// The DashboardUrlNotSet text names the default URL. The test builds it from
// ZYR_DEFAULT_DASHBOARD_URL by joining string literals, which needs the macro to expand to a
// string literal.
TEST(ConfigTexts, ValidationWarningDisplayAndDebug) {
  struct Case {
    ValidationWarning warning;
    std::string display;
    std::string debug;
  };
  // ApiKeyFormatWarning is only a warning about the key's prefix. InvalidApiKeyFormat, in the
  // previous table, is an error about the whole key pattern.
  const std::vector<Case> cases = {
      {ValidationWarning::BandwidthLimitNotSet, "bandwidth_limit_mbps is not set, using default (unlimited)",
       "BandwidthLimitNotSet"},
      {ValidationWarning::LogLevelNotSet, "log_level is not set, using default (info)", "LogLevelNotSet"},
      {ValidationWarning::DashboardUrlNotSet,
       std::string{"dashboard_url is not set, using default (" ZYR_DEFAULT_DASHBOARD_URL ")"},
       "DashboardUrlNotSet"},
      {ValidationWarning::ApiKeyFormatWarning, "api_key format is unusual (expected zyrpk_ or zyrsk_ prefix)",
       "ApiKeyFormatWarning"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(display(c.warning), c.display);
    EXPECT_EQ(debug(c.warning), c.debug);
  }
}

TEST(ConfigTexts, ConfigErrorDisplayAndDebug) {
  struct Case {
    ConfigError error;
    std::string display;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {{ConfigError::ReadError{"Is a directory (os error 21)"}},
       "Failed to read config file: Is a directory (os error 21)",
       "ReadError(\"Is a directory (os error 21)\")"},
      {{ConfigError::ParseError{"missing field `app_version`"}},
       "Failed to parse config file: missing field `app_version`",
       "ParseError(\"missing field `app_version`\")"},
      {{ConfigError::ParseError{"invalid type: string \"x\"\t\x01"}},
       "Failed to parse config file: invalid type: string \"x\"\t\x01",
       "ParseError(\"invalid type: string \\\"x\\\"\\t\\u{1}\")"},
      {{ConfigError::ValidationErrors{{{{Kind::InvalidApiKey, {}}}, {ValidationWarning::LogLevelNotSet}}}},
       "Configuration validation failed",
       "ValidationErrors { errors: [InvalidApiKey], warnings: [LogLevelNotSet] }"},
      {{ConfigError::ValidationErrors{{}}},
       "Configuration validation failed",
       "ValidationErrors { errors: [], warnings: [] }"},
      {{ConfigError::ValidationErrors{
           {{{Kind::InvalidDashboardUrl, {}},
             {Kind::UnreachableDashboardUrl, "no route"},
             {Kind::InvalidLogLevel, {}}},
            {ValidationWarning::DashboardUrlNotSet, ValidationWarning::ApiKeyFormatWarning}}}},
       "Configuration validation failed",
       "ValidationErrors { errors: [InvalidDashboardUrl, UnreachableDashboardUrl(\"no route\"), "
       "InvalidLogLevel], "
       "warnings: [DashboardUrlNotSet, ApiKeyFormatWarning] }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Each of the two save failures has its own display prefix, and both keep the OS or serialiser
// message as their detail.
TEST(ConfigTexts, ConfigSaveErrorDisplayAndDebug) {
  const ConfigSaveError serialize{ConfigSaveError::SerializeError{"out-of-range value for u64 type"}};
  EXPECT_EQ(serialize.display(), "Failed to serialize config: out-of-range value for u64 type");
  EXPECT_EQ(serialize.debug(), "SerializeError(\"out-of-range value for u64 type\")");
  const ConfigSaveError write{ConfigSaveError::WriteError{"No such file or directory (os error 2)"}};
  EXPECT_EQ(write.display(), "Failed to write config file: No such file or directory (os error 2)");
  EXPECT_EQ(write.debug(), "WriteError(\"No such file or directory (os error 2)\")");
}

}  // namespace
}  // namespace zyr::config
