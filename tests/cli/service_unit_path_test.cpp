// Where the unit file of each level is looked for.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli/service_installer.hpp"

namespace zyr::cli {
namespace {

// Each case is a level and a fake environment. The system level uses /etc/systemd/system unless
// ZYR_SYSTEM_UNIT_DIR names another folder, and it ignores HOME. The user level uses
// XDG_CONFIG_HOME only when that path is absolute, falls back to HOME/.config otherwise, and
// ignores ZYR_SYSTEM_UNIT_DIR.
TEST(SystemdUnitPath, FollowsTheLevelAndTheEnvironment) {
  struct Case {
    std::string name;
    bool user;
    std::map<std::string, std::string> env;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"system level", false, {{"HOME", "/home/op"}}, "/etc/systemd/system/zyr-agent.service"},
      {"system level, another folder",
       false,
       {{"ZYR_SYSTEM_UNIT_DIR", "/srv/image/etc/systemd/system"}},
       "/srv/image/etc/systemd/system/zyr-agent.service"},
      {"user level", true, {{"HOME", "/home/op"}}, "/home/op/.config/systemd/user/zyr-agent.service"},
      {"user level, XDG_CONFIG_HOME",
       true,
       {{"HOME", "/home/op"}, {"XDG_CONFIG_HOME", "/cfg"}},
       "/cfg/systemd/user/zyr-agent.service"},
      {"user level, relative XDG_CONFIG_HOME ignored",
       true,
       {{"HOME", "/home/op"}, {"XDG_CONFIG_HOME", "cfg"}},
       "/home/op/.config/systemd/user/zyr-agent.service"},
      {"user level ignores the system folder",
       true,
       {{"HOME", "/home/op"}, {"ZYR_SYSTEM_UNIT_DIR", "/srv/units"}},
       "/home/op/.config/systemd/user/zyr-agent.service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup stands in for the process environment: a name missing from the case's map reads
    // as unset, so the tests never touch the real variables.
    const auto lookup = [&](const char* name) -> std::optional<std::string> {
      const auto found = c.env.find(name);
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    };
    const auto path = systemd_unit_path(c.user, lookup);
    // On an unexpected error the message shows its display text.
    ASSERT_TRUE(path.has_value()) << path.error().display();
    EXPECT_EQ(path->string(), c.path);
  }
}

// A system folder named wrongly is an error, never the machine's own folder.
TEST(SystemdUnitPath, RefusesASystemFolderThatIsNotAbsolute) {
  // An empty value is refused as well, not treated as unset; each message quotes the value as
  // given.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"units", "Invalid path: ZYR_SYSTEM_UNIT_DIR must be an absolute path: \"units\""},
      {"./etc/systemd/system",
       "Invalid path: ZYR_SYSTEM_UNIT_DIR must be an absolute path: \"./etc/systemd/system\""},
      {"", "Invalid path: ZYR_SYSTEM_UNIT_DIR must be an absolute path: \"\""},
  };
  for (const auto& [value, error] : cases) {
    SCOPED_TRACE(value);
    // Only ZYR_SYSTEM_UNIT_DIR is set, and only the system level is asked, because the user level
    // ignores that variable.
    const auto lookup = [&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "ZYR_SYSTEM_UNIT_DIR") return value;
      return std::nullopt;
    };
    const auto path = systemd_unit_path(false, lookup);
    // On an unexpected success the message shows the path that came back.
    ASSERT_FALSE(path.has_value()) << path->string();
    EXPECT_EQ(path.error().display(), error);
  }
}

}  // namespace
}  // namespace zyr::cli
