/*
 * Checks the two reporters that turn a failed or successful configuration load into a command
 * result, running every case through both of them. A read or parse error prints nothing.
 * Validation errors print a heading, one indented line per error and, after a blank line, a
 * "Warnings:" list, all on standard error. In every failure case the whole ConfigError comes back
 * as the CommandError, whose display is the error's typed form. A loaded record passes through
 * unchanged, and nothing is printed for it.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_console.hpp"
#include "cli/config_report.hpp"

namespace zyr::cli {
namespace {

using config::ConfigError;
using config::ValidationError;
using config::ValidationWarning;
using Kind = ValidationError::Kind;

// Wraps both lists in the ValidationErrors alternative so that each case can build its error
// inline.
ConfigError invalid(std::vector<ValidationError> errors, std::vector<ValidationWarning> warnings) {
  return {ConfigError::ValidationErrors{{std::move(errors), std::move(warnings)}}};
}

TEST(ConfigReports, PrintTheListsAndReturnTheWholeError) {
  struct Case {
    std::string name;
    ConfigError error;
    // Holds only the text after the heading; an empty value means the reporter must print nothing
    // at all, not even the heading.
    std::string err_text;  // after the heading line
    std::string diagnostic;
  };
  // The last case shows that an error's detail is printed raw in the list, but appears quoted and
  // escaped in the diagnostic.
  const std::vector<Case> cases = {
      {"read error prints nothing",
       {ConfigError::ReadError{"Permission denied (os error 13)"}},
       "",
       "ReadError(\"Permission denied (os error 13)\")"},
      {"parse error prints nothing",
       {ConfigError::ParseError{"missing field `app_version`"}},
       "",
       "ParseError(\"missing field `app_version`\")"},
      {"errors without warnings", invalid({{Kind::InvalidApiKey, {}}}, {}),
       "  - api_key is required and must be at least 16 characters\n",
       "ValidationErrors { errors: [InvalidApiKey], warnings: [] }"},
      {"errors and every warning",
       invalid({{Kind::InvalidDashboardUrl, {}}, {Kind::UnreachableDashboardUrl, "timed \"out\""}},
               {ValidationWarning::BandwidthLimitNotSet, ValidationWarning::LogLevelNotSet,
                ValidationWarning::DashboardUrlNotSet, ValidationWarning::ApiKeyFormatWarning}),
       "  - dashboard_url must start with http:// or https://\n"
       "  - dashboard_url is not reachable: timed \"out\"\n"
       "\nWarnings:\n"
       "  - bandwidth_limit_mbps is not set, using default (unlimited)\n"
       "  - log_level is not set, using default (info)\n"
       "  - dashboard_url is not set, using default (" ZYR_DEFAULT_DASHBOARD_URL ")\n"
       "  - api_key format is unusual (expected zyrpk_ or zyrsk_ prefix)\n",
       "ValidationErrors { errors: [InvalidDashboardUrl, UnreachableDashboardUrl(\"timed \\\"out\\\"\")], "
       "warnings: [BandwidthLimitNotSet, LogLevelNotSet, DashboardUrlNotSet, ApiKeyFormatWarning] }"},
  };
  using Reporter = std::expected<config::AgentConfig, CommandError> (*)(LoadResult, Console&);
  // Both reporters share one signature; they differ only in the heading line they print before the
  // list.
  const std::vector<std::pair<Reporter, std::string>> reporters = {
      {report_config_load_error, "Configuration validation failed:\n"},
      {report_current_config_errors, "Current configuration has validation errors:\n"},
  };
  for (const auto& [reporter, heading] : reporters) {
    for (const Case& c : cases) {
      SCOPED_TRACE(heading + c.name);
      testing::CapturedConsole captured;
      // std::unexpected converts into a failed LoadResult carrying the case's error.
      auto reported = reporter(std::unexpected(c.error), captured.console);
      ASSERT_FALSE(reported.has_value());
      EXPECT_EQ(reported.error().display(), c.diagnostic);
      // The heading is expected only when the case prints a list, so read and parse errors must
      // stay silent on standard error.
      EXPECT_EQ(captured.err, c.err_text.empty() ? "" : heading + c.err_text);
      EXPECT_EQ(captured.out, "");
    }
  }
}

// A successful load is the other path: the reporter returns the record itself instead of an error.
TEST(ConfigReports, PassALoadedRecordThrough) {
  testing::CapturedConsole captured;
  config::AgentConfig record;
  record.app_version = "7";
  auto reported = report_config_load_error(record, captured.console);
  ASSERT_TRUE(reported.has_value());
  // Comparing the whole record, not just app_version "7", shows that no field is altered on the
  // way through.
  EXPECT_EQ(*reported, record);
  EXPECT_EQ(captured.err, "");
}

}  // namespace
}  // namespace zyr::cli
