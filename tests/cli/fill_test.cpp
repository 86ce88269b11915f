// The checks of the filling step, which show only when a match and the model
// disagree, and how parse_cli would render them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/parse_cli.hpp"

namespace zyr::cli {
namespace {

// fill_cli turns matches (the subcommand path plus named values) into the command model, and each
// case lacks something it needs. A missing subcommand is refused at every level, and an unknown
// name at every level. Only the first missing required field is reported, in field order. A value
// of the wrong type counts as missing, and so does a field that the parser would normally supply
// by default, such as limit.
TEST(FillCli, ChecksOfTheFillingStep) {
  struct Case {
    std::string name;
    ArgMatches matches;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no subcommand", {}, "a subcommand is required but one was not provided"},
      {"jobs without its subcommand", {{"jobs"}, {}}, "a subcommand is required but one was not provided"},
      {"service without its subcommand",
       {{"service"}, {}},
       "a subcommand is required but one was not provided"},
      {"unknown top-level name", {{"launch"}, {}}, "the subcommand 'launch' wasn't recognized"},
      {"unknown jobs name", {{"jobs", "purge"}, {}}, "the subcommand 'purge' wasn't recognized"},
      {"unknown service name", {{"service", "restart"}, {}}, "the subcommand 'restart' wasn't recognized"},
      {"missing flag", {{"start"}, {}}, "the following required argument was not provided: daemon"},
      {"missing default",
       {{"list-transfers"}, {}},
       "the following required argument was not provided: limit"},
      {"value of another type",
       {{"list-transfers"}, {{"limit", std::string("20")}}},
       "the following required argument was not provided: limit"},
      {"first missing field in field order",
       {{"jobs", "create"}, {{"source", std::string("a")}}},
       "the following required argument was not provided: destination"},
      {"missing id", {{"jobs", "run-now"}, {}}, "the following required argument was not provided: id"},
      {"missing user", {{"service", "status"}, {}}, "the following required argument was not provided: user"},
      {"missing transfer id",
       {{"retry"}, {{"config", std::filesystem::path("c")}}},
       "the following required argument was not provided: transfer_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto filled = fill_cli(c.matches);
    ASSERT_FALSE(filled.has_value());
    // The error is plain text here; parse_cli adds the usual rendering around it.
    EXPECT_EQ(filled.error(), c.error);
  }
}

// Unlike a required field, an optional field holding a value of the wrong type does not fail. It
// reads as absent, so status still fills with its defaults.
TEST(FillCli, OptionalFieldsOfAnotherTypeReadAsAbsent) {
  ArgMatches matches{{"status"}, {{"config", std::string("not a path value")}}};
  auto filled = fill_cli(matches);
  ASSERT_TRUE(filled.has_value());
  EXPECT_EQ(filled->command, Commands{command::Status{}});
}

}  // namespace
}  // namespace zyr::cli
