/*
 * Checks validate_config, which inspects dashboard_url, api_key, bandwidth_limit_mbps and
 * log_level and returns a ValidationReport of errors and warnings. It leaves the record unchanged.
 * Entries appear in that field order, and a field that already has an error adds no warning. An
 * unset field gives a warning, except api_key, whose absence is an error. Cases start from
 * clean_record and change one thing, so each isolates a single rule, and changes to other fields
 * such as app_version add no entry.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/validate.hpp"

namespace zyr::config {
namespace {

using Kind = ValidationError::Kind;
using W = ValidationWarning;

// A record whose four checked fields pass without an entry.
AgentConfig clean_record() {
  AgentConfig config;
  config.app_version = "1";
  config.dashboard_url = "https://d.example";
  config.api_key = "zyrpk_0123456789";
  config.bandwidth_limit_mbps = 100;
  config.log_level = "info";
  return config;
}

// Each expected entry leaves its second member default-constructed, so the comparisons require
// validate_config to leave it that way for these kinds.
std::vector<ValidationError> errors(std::initializer_list<Kind> kinds) {
  std::vector<ValidationError> out;
  for (Kind kind : kinds) out.push_back({kind, {}});
  return out;
}

// The default record has a dashboard URL but no api key, bandwidth or log level. So the missing
// key is the only error, and the other two give warnings.
TEST(ValidateConfig, FindsTheDefaultRecordWithoutAnApiKey) {
  const ValidationReport report = validate_config(default_agent_config());
  EXPECT_EQ(report.errors, errors({Kind::InvalidApiKey}));
  EXPECT_EQ(report.warnings, (std::vector<W>{W::BandwidthLimitNotSet, W::LogLevelNotSet}));
}

TEST(ValidateConfig, ListsEntriesInRuleOrder) {
  AgentConfig only_version;
  only_version.app_version = "1";
  const ValidationReport bare = validate_config(only_version);
  EXPECT_EQ(bare.errors, errors({Kind::InvalidApiKey}));
  EXPECT_EQ(bare.warnings,
            (std::vector<W>{W::DashboardUrlNotSet, W::BandwidthLimitNotSet, W::LogLevelNotSet}));

  // With every checked field wrong, the result is one error per field in field order, and no
  // warnings.
  AgentConfig all_wrong = clean_record();
  all_wrong.dashboard_url = "ftp://x";
  all_wrong.api_key = "short";
  all_wrong.bandwidth_limit_mbps = 0;
  all_wrong.log_level = "loud";
  const ValidationReport wrong = validate_config(all_wrong);
  EXPECT_EQ(wrong.errors, errors({Kind::InvalidDashboardUrl, Kind::InvalidApiKey, Kind::InvalidBandwidthLimit,
                                  Kind::InvalidLogLevel}));
  EXPECT_TRUE(wrong.warnings.empty());

  // Errors and warnings are ordered separately. A 16-byte key without a known prefix only warns,
  // and 100001 gives the too-high error rather than the invalid one.
  AgentConfig mixed = clean_record();
  mixed.dashboard_url.reset();
  mixed.api_key = "abcdefghijklmnop";
  mixed.bandwidth_limit_mbps = 100001;
  mixed.log_level.reset();
  const ValidationReport both = validate_config(mixed);
  EXPECT_EQ(both.errors, errors({Kind::BandwidthLimitTooHigh}));
  EXPECT_EQ(both.warnings,
            (std::vector<W>{W::DashboardUrlNotSet, W::ApiKeyFormatWarning, W::LogLevelNotSet}));
}

TEST(ValidateConfig, ChecksEachRuleOnItsOwn) {
  struct Case {
    const char* name;
    void (*change)(AgentConfig&);
    std::vector<ValidationError> errors;
    std::vector<W> warnings;
  };
  // Key length is counted in bytes and must be at least 16, so eight two-byte characters pass and
  // seven do not. A key that is blank after trimming Unicode white space is an error even at 16
  // bytes. The zyrpk_ or zyrsk_ prefix is sought after leading white space is trimmed, a no-break
  // space included, and is case-sensitive. A long enough key without it only warns.
  const std::vector<Case> cases = {
      {"clean record", [](AgentConfig&) {}, {}, {}},
      // dashboard_url
      {"http scheme", [](AgentConfig& c) { c.dashboard_url = "http://x"; }, {}, {}},
      {"scheme alone", [](AgentConfig& c) { c.dashboard_url = "https://"; }, {}, {}},
      {"upper-case scheme",
       [](AgentConfig& c) { c.dashboard_url = "HTTPS://x"; },
       errors({Kind::InvalidDashboardUrl}),
       {}},
      {"leading space",
       [](AgentConfig& c) { c.dashboard_url = " https://x"; },
       errors({Kind::InvalidDashboardUrl}),
       {}},
      {"empty url", [](AgentConfig& c) { c.dashboard_url = ""; }, errors({Kind::InvalidDashboardUrl}), {}},
      {"no url", [](AgentConfig& c) { c.dashboard_url.reset(); }, {}, {W::DashboardUrlNotSet}},
      // api_key
      {"no key", [](AgentConfig& c) { c.api_key.reset(); }, errors({Kind::InvalidApiKey}), {}},
      {"empty key", [](AgentConfig& c) { c.api_key = ""; }, errors({Kind::InvalidApiKey}), {}},
      {"16 with the first prefix", [](AgentConfig& c) { c.api_key = "zyrpk_0123456789"; }, {}, {}},
      {"16 with the second prefix", [](AgentConfig& c) { c.api_key = "zyrsk_0123456789"; }, {}, {}},
      {"16 without a prefix",
       [](AgentConfig& c) { c.api_key = "0123456789abcdef"; },
       {},
       {W::ApiKeyFormatWarning}},
      {"prefix in another case",
       [](AgentConfig& c) { c.api_key = "ZYRPK_0123456789"; },
       {},
       {W::ApiKeyFormatWarning}},
      {"15 with a prefix",
       [](AgentConfig& c) { c.api_key = "zyrpk_012345678"; },
       errors({Kind::InvalidApiKey}),
       {}},
      {"16 spaces",
       [](AgentConfig& c) { c.api_key = std::string(16, ' '); },
       errors({Kind::InvalidApiKey}),
       {}},
      {"only Unicode white space",
       [](AgentConfig& c) { c.api_key = "\xe3\x80\x80\xe3\x80\x80\xe2\x80\xa8\xc2\x85\t\n\v\f\r "; },
       errors({Kind::InvalidApiKey}),
       {}},
      {"15 spaces and a letter",
       [](AgentConfig& c) {
         // Appended, not built with +: g++ 12 at -O1 reports a false
         // -Warray-bounds on std::string's operator+ (GCC meta-bug 56456).
         std::string key(15, ' ');
         // The result is 16 bytes and not blank, so it passes the length and blank checks but,
         // lacking a prefix, warns.
         key += 'a';
         c.api_key = std::move(key);
       },
       {},
       {W::ApiKeyFormatWarning}},
      {"spaces before a prefix", [](AgentConfig& c) { c.api_key = "   zyrsk_abcdefghij"; }, {}, {}},
      {"prefix after a no-break space",
       [](AgentConfig& c) { c.api_key = "\xc2\xa0zyrpk_0123456789"; },
       {},
       {}},
      {"eight two-byte characters",
       [](AgentConfig& c) { c.api_key = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"; },
       {},
       {W::ApiKeyFormatWarning}},
      {"seven two-byte characters",
       [](AgentConfig& c) { c.api_key = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"; },
       errors({Kind::InvalidApiKey}),
       {}},
      // bandwidth_limit_mbps
      {"bandwidth 1", [](AgentConfig& c) { c.bandwidth_limit_mbps = 1; }, {}, {}},
      {"bandwidth 100000", [](AgentConfig& c) { c.bandwidth_limit_mbps = 100000; }, {}, {}},
      {"bandwidth 100001",
       [](AgentConfig& c) { c.bandwidth_limit_mbps = 100001; },
       errors({Kind::BandwidthLimitTooHigh}),
       {}},
      {"bandwidth 0",
       [](AgentConfig& c) { c.bandwidth_limit_mbps = 0; },
       errors({Kind::InvalidBandwidthLimit}),
       {}},
      {"no bandwidth", [](AgentConfig& c) { c.bandwidth_limit_mbps.reset(); }, {}, {W::BandwidthLimitNotSet}},
      // log_level
      {"each level", [](AgentConfig& c) { c.log_level = "trace"; }, {}, {}},
      {"INFO", [](AgentConfig& c) { c.log_level = "INFO"; }, errors({Kind::InvalidLogLevel}), {}},
      {"info with a space",
       [](AgentConfig& c) { c.log_level = "info "; },
       errors({Kind::InvalidLogLevel}),
       {}},
      {"warning", [](AgentConfig& c) { c.log_level = "warning"; }, errors({Kind::InvalidLogLevel}), {}},
      {"no level", [](AgentConfig& c) { c.log_level.reset(); }, {}, {W::LogLevelNotSet}},
      // fields that are not checked
      {"unchecked fields",
       [](AgentConfig& c) {
         // Empty texts, zero numbers and false flags in these uninspected fields must produce no
         // entry.
         c.app_version = "";
         c.agent_id = "";
         c.agent_key = "";
         c.machine_id = "";
         c.telemetry_enabled = false;
         c.auto_update = AutoUpdateConfig{.enabled = false, .check_interval_hours = 0};
         c.receiver_port = 0;
         c.receiver_enabled = false;
       },
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentConfig config = clean_record();
    c.change(config);
    // This copy is taken after the change so the last check can show that validate_config did not
    // alter its input.
    const AgentConfig before = config;
    const ValidationReport report = validate_config(config);
    EXPECT_EQ(report.errors, c.errors);
    EXPECT_EQ(report.warnings, c.warnings);
    EXPECT_EQ(config, before);
  }
}

// An empty report compares equal to the result, so each listed level yields neither errors nor
// warnings.
TEST(ValidateConfig, AcceptsEveryLogLevel) {
  for (const char* level : {"error", "warn", "info", "debug", "trace"}) {
    SCOPED_TRACE(level);
    AgentConfig config = clean_record();
    config.log_level = level;
    EXPECT_EQ(validate_config(config), ValidationReport{});
  }
}

}  // namespace
}  // namespace zyr::config
