/*
 * Tests how the home, config and data directories are found, with variables read through an
 * injectable EnvLookup so each case supplies a fixed map. home_dir takes HOME when it is non-empty
 * and otherwise falls back to the current user's password database entry. config_dir and
 * data_local_dir take XDG_CONFIG_HOME and XDG_DATA_HOME only when they are absolute, and otherwise
 * use .config and .local/share under the home. process_env reads the real environment.
 */
#include "util/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zyr::paths {
namespace {

using Env = std::map<std::string, std::string>;

// The map is moved into the lambda, so the lookup outlives the caller's Env. A missing name gives
// nullopt, while a name set to "" gives an empty string, so cases can tell unset from empty.
EnvLookup fake(Env env) {
  return [env = std::move(env)](const char* name) -> std::optional<std::string> {
    const auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

// What the password database says for this process, as home_dir must find it.
std::optional<std::filesystem::path> password_home() {
  // An empty pw_dir counts as no entry. Comparing against this keeps the tests right for whichever
  // user runs them.
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0') return std::nullopt;
  return std::filesystem::path{entry->pw_dir};
}

struct DirCase {
  const char* name;
  Env env;
  std::optional<std::filesystem::path> home, config, data;
};

TEST(Paths, FollowTheXdgRulesWithHomeAsFallback) {
  // The last case has an empty HOME, so home comes from the password database, while config and
  // data still come straight from the absolute XDG variables.
  const std::vector<DirCase> cases = {
      {"HOME only", {{"HOME", "/home/ann"}}, "/home/ann", "/home/ann/.config", "/home/ann/.local/share"},
      {"absolute XDG variables win",
       {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/etc/ann"}, {"XDG_DATA_HOME", "/var/ann"}},
       "/home/ann",
       "/etc/ann",
       "/var/ann"},
      {"relative XDG variables are ignored",
       {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "conf"}, {"XDG_DATA_HOME", "./data"}},
       "/home/ann",
       "/home/ann/.config",
       "/home/ann/.local/share"},
      {"empty XDG variables are ignored",
       {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}},
       "/home/ann",
       "/home/ann/.config",
       "/home/ann/.local/share"},
      {"XDG variables need no home",
       {{"HOME", ""}, {"XDG_CONFIG_HOME", "/etc/ann"}, {"XDG_DATA_HOME", "/var/ann"}},
       password_home(),
       "/etc/ann",
       "/var/ann"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EnvLookup env = fake(c.env);
    EXPECT_EQ(home_dir(env), c.home);
    EXPECT_EQ(config_dir(env), c.config);
    EXPECT_EQ(data_local_dir(env), c.data);
  }
}

TEST(Paths, EmptyOrMissingHomeFallsBackToThePasswordDatabase) {
  const auto expected = password_home();
  for (const Env& env : {Env{}, Env{{"HOME", ""}}}) {
    SCOPED_TRACE(env.empty() ? "HOME unset" : "HOME empty");
    EXPECT_EQ(home_dir(fake(env)), expected);
    // The config directory follows whatever home was found, and is absent when no home is.
    EXPECT_EQ(config_dir(fake(env)), expected ? std::optional(*expected / ".config") : std::nullopt);
  }
}

TEST(Paths, ProcessEnvReadsTheEnvironment) {
  // PATH is set for every test run; an unlikely name is unset.
  EXPECT_TRUE(process_env("PATH").has_value());
  EXPECT_FALSE(process_env("ZYR_TEST_SURELY_UNSET_VARIABLE").has_value());
}

}  // namespace
}  // namespace zyr::paths
