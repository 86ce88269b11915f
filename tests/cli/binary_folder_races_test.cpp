// Another local user racing root's agent for the names it makes: nobody flips
// a name in a sticky shared folder, in a loop, between a link to a folder of
// root's (standing for /etc), nothing, and a folder of nobody's own, while
// root runs `configure` and `start` again and again through the real binary.
// Whatever each run says, nothing may land outside the agent's own folders:
// nothing in the link's target, nothing in a folder nobody made, and a run
// that says it saved names a file in a folder of root's at that name.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_binary.hpp"
#include "running_agent.hpp"
#include "support/as_user.hpp"
#include "support/temp_dir.hpp"

namespace zyr::cli {
namespace {

namespace fs = std::filesystem;
using testing::AgentBinary;

constexpr const char* kApiKey = "zyrpk_0123456789abcdef";
// Each race ends after this many runs of the command or this long, whichever
// comes first.
constexpr int kMaxRuns = 200;
constexpr auto kMaxTime = std::chrono::seconds(60);

// Every entry under `folder`, recursively, by its path relative to it.
std::set<std::string> entries_under(const fs::path& folder) {
  std::set<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Lexically: nobody may take the folder away meanwhile.
    found.insert(it->path().lexically_relative(folder).string());
  }
  return found;
}

// One race: the shared sticky folder, the folder of root's a link names, and
// what a run made at the contested name, which the test takes away again.
struct Race {
  fs::path base;    // root's, 0755
  fs::path shared;  // root's, 1777: nobody may make entries in it
  fs::path target;  // root's, 0755, one file: stands for /etc
  std::string name;

  fs::path contested() const { return shared / name; }

  // What landed where it must not: in the target, or in a folder of nobody's
  // at the contested name. Empty when nothing did.
  std::string misplaced() const {
    std::string found;
    for (const std::string& entry : entries_under(target)) {
      if (entry != "passwd") found += "in the link's target: " + entry + "\n";
    }
    struct stat info {};
    if (::lstat(contested().c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid != 0) {
      for (const std::string& entry : entries_under(contested()))
        found += "in nobody's folder: " + entry + "\n";
    }
    return found;
  }

  // True when the contested name is root's own folder holding `file`.
  bool holds_in_roots_folder(const std::string& file) const {
    struct stat folder {};
    struct stat held {};
    return ::lstat(contested().c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) && folder.st_uid == 0 &&
           ::lstat((contested() / file).c_str(), &held) == 0 && S_ISREG(held.st_mode);
  }

  // Takes root's folder away, if a run made one, so the next run makes it again.
  void clear() const {
    struct stat info {};
    if (::lstat(contested().c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == 0)
      fs::remove_all(contested());
  }
};

Race make_race(const AgentBinary& agent, const std::string& name) {
  // nobody must reach the shared folder: every folder above it is 0755.
  EXPECT_EQ(::chmod(agent.temp().path().c_str(), 0755), 0);
  Race race{fs::canonical(agent.temp().path()) / "race", {}, {}, name};
  race.shared = race.base / "shared";
  race.target = race.base / "etc";
  fs::create_directories(race.shared);
  fs::create_directories(race.target);
  EXPECT_EQ(::chmod(race.base.c_str(), 0755), 0);
  EXPECT_EQ(::chmod(race.shared.c_str(), 01777), 0);
  EXPECT_EQ(::chmod(race.target.c_str(), 0755), 0);
  zyr::testing::write_file(race.target / "passwd", "root:x:0:0::/root:/bin/sh\n");
  return race;
}

// Runs `once` against the flipper until the bound. `once` runs the command
// and returns what was wrong with what it said (empty when nothing was) and
// what it printed; after each run nothing may lie where it must not.
void run_race(const Race& race, const std::function<std::pair<std::string, std::string>()>& once) {
  // nobody flips the contested name: a link to the target, nothing, a folder
  // of its own, nothing again. Root's own entry at the name (made by the
  // agent) stays: a sticky folder keeps nobody from removing it.
  const std::string shared = race.shared.string();
  const std::string target = race.target.string();
  int folder = -1;
  const zyr::testing::UserLoop flipper(
      [&] {
        folder = ::open(shared.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        return folder >= 0 && ::faccessat(folder, ".", W_OK | X_OK, 0) == 0;
      },
      [&] {
        ::symlinkat(target.c_str(), folder, race.name.c_str());
        ::unlinkat(folder, race.name.c_str(), 0);
        ::mkdirat(folder, race.name.c_str(), 0777);
        ::unlinkat(folder, race.name.c_str(), AT_REMOVEDIR);
      });
  ASSERT_TRUE(flipper.ready()) << "nobody's loop did not start";
  const auto end = std::chrono::steady_clock::now() + kMaxTime;
  int runs = 0;
  for (; runs < kMaxRuns && std::chrono::steady_clock::now() < end; ++runs) {
    const auto [wrong, text] = once();
    ASSERT_EQ(race.misplaced(), "") << "run " << runs << ":\n" << text;
    ASSERT_EQ(wrong, "") << "run " << runs << ":\n" << text;
    race.clear();
  }
  EXPECT_TRUE(flipper.running()) << "nobody stopped flipping";
  ::testing::Test::RecordProperty("runs", runs);
}

class FolderRaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zyr::testing::running_as_root()) GTEST_SKIP() << "another user's race needs root";
    agent_.set_env("ZYR_LOG=off");
  }

  // `configure --api-key` with `args` before it: a run that says it saved
  // must have saved into root's folder at the contested name.
  std::pair<std::string, std::string> configure(const Race& race,
                                                const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"configure"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--api-key", kApiKey});
    const auto run = agent_.run(argv);
    const bool said_saved =
        run.exit_status == 0 && run.out.find("Configuration saved to: ") != std::string::npos;
    const bool saved = race.holds_in_roots_folder("config.toml");
    return {said_saved && !saved ? "said saved, but no config.toml is in root's folder" : "",
            run.out + run.err};
  }

  AgentBinary agent_;
};

TEST_F(FolderRaces, ConfigureInAStickyConfigurationHome) {
  const Race race = make_race(agent_, "zyr-agent");
  agent_.set_env("XDG_CONFIG_HOME=" + race.shared.string());
  run_race(race, [&] { return configure(race, {}); });
}

TEST_F(FolderRaces, ConfigureWithAPathThroughAStickyFolder) {
  const Race race = make_race(agent_, "sub");
  const std::string path = (race.shared / "sub" / "config.toml").string();
  run_race(race, [&] { return configure(race, {"-c", path}); });
}

// `start` with a stored identity and nothing to reach: it makes its data
// folder, writes its PID file and runs until a signal ends it.
TEST_F(FolderRaces, StartInAStickyDataHome) {
  const Race race = make_race(agent_, "zyr-agent");
  const fs::path config = race.base / "config" / "zyr-agent" / "config.toml";
  fs::create_directories(config.parent_path());
  zyr::testing::write_file(config, std::string("dashboard_url = \"http://127.0.0.1:9\"\napi_key = \"") +
                                       kApiKey +
                                       "\"\napp_version = \"0.6.1\"\nagent_key = \"\"\nagent_id = \"a0\"\n" +
                                       testing::kReceiverOff);
  std::vector<std::string> env = testing::agent_environment(agent_.home());
  env.push_back("XDG_CONFIG_HOME=" + (race.base / "config").string());
  env.push_back("XDG_DATA_HOME=" + race.shared.string());
  env.push_back("ZYR_LOG=off");
  run_race(race, [&]() -> std::pair<std::string, std::string> {
    // The configuration above adds kReceiverOff.
    testing::RunningAgent running({"start"}, env, agent_.temp().path());
    const bool started = running.wait_for_out("Press Ctrl+C to stop.\n");
    // Looked at while the agent runs: it removes the file at its end.
    const bool placed = race.holds_in_roots_folder("zyr-agent.pid");
    if (started) running.send_signal(SIGTERM);
    running.wait_exit();
    return {started && !placed ? "started, but its PID file is not in root's folder" : "",
            running.out() + running.err()};
  });
}

}  // namespace
}  // namespace zyr::cli
