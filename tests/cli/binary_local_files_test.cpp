// The agent's own local files, run through the real binary: the modes it gives
// them whatever the umask, and what it does with a configuration folder, data
// folder, store or PID file that another user owns or may write, or that is a
// planted link.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands_test_support.hpp"
#include "fault_injection.hpp"
#include "log_assertions.hpp"
#include "running_agent.hpp"
#include "support/as_user.hpp"
#include "support/conditions.hpp"
#include "support/temp_dir.hpp"
#include "support/umask.hpp"

namespace zyr::cli {
namespace {

namespace fs = std::filesystem;
using testing::AgentBinary;
using testing::write_agent_config;
using zyr::testing::kNobodyGid;
using zyr::testing::kNobodyUid;
using zyr::testing::read_file;
using zyr::testing::write_file;

constexpr const char* kNobody = "nobody (uid 65534)";

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

fs::path data_folder(const AgentBinary& agent) {
  return agent.home() / ".local" / "share" / "zyr-agent";
}

fs::path pid_file(const AgentBinary& agent) {
  return data_folder(agent) / "zyr-agent.pid";
}

// A configuration `start` runs with, unregistered (a stored identity with an
// empty key) and without the receiver: nothing leaves the machine.
void write_start_config(AgentBinary& agent) {
  fs::create_directories(agent.default_config().parent_path());
  write_file(agent.default_config(),
             "app_version = \"0.6.1\"\ndashboard_url = \"http://127.0.0.1:1\"\napi_key = \"" +
                 std::string(testing::kApiKey) + "\"\nagent_id = \"a1\"\nagent_key = \"\"\n" +
                 testing::kReceiverOff);
}

// An agent of write_start_config whose data folder exists and that logs
// nothing, for a case that looks only at a command's refusal.
void prepare_quiet_agent(AgentBinary& agent) {
  write_start_config(agent);
  agent.set_env("ZYR_LOG=off");
  fs::create_directories(data_folder(agent));
}

// One path the agent trusts and a command that uses it.
struct PathCase {
  std::string name;
  std::function<fs::path(const AgentBinary&)> path;
  std::vector<std::string> command;
};

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::string refusal(const std::string& text) {
  return "Error: \"" + text + "\"\n";
}

void require_root() {
  if (!zyr::testing::running_as_root()) GTEST_SKIP() << "giving a path to another user needs root";
}

void give_to_nobody(const fs::path& path) {
  ASSERT_EQ(::lchown(path.c_str(), kNobodyUid, kNobodyGid), 0) << path;
}

TEST(LocalFiles, TheStoreAndThePidFileAreTheOwnersWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t pid_file;
  };
  for (const Case& c : {Case{022, 0644}, Case{077, 0600}}) {
    SCOPED_TRACE(c.umask);
    AgentBinary agent;
    write_start_config(agent);
    const zyr::testing::Umask mask(c.umask);
    // write_start_config adds kReceiverOff.
    auto agent_process = std::make_unique<testing::RunningAgent>(
        std::vector<std::string>{"start"}, testing::agent_environment(agent.home()), agent.temp().path());
    ASSERT_TRUE(agent_process->wait_for_out("Press Ctrl+C to stop.\n")) << agent_process->out();
    EXPECT_EQ(mode_of(data_folder(agent)), 0700u);
    EXPECT_EQ(mode_of(pid_file(agent)), c.pid_file);
    agent_process->send_signal(SIGINT);
    EXPECT_EQ(agent_process->wait_exit(), 0) << agent_process->out() << agent_process->err();
    for (const char* name : {"agent.db", "agent.db-wal", "agent.db-shm"}) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(fs::exists(data_folder(agent) / name));
      EXPECT_EQ(mode_of(data_folder(agent) / name), 0600u);
    }
    EXPECT_EQ(mode_of(agent.home() / ".local"), 0700u) << "missing parents are made as the XDG rule asks";
  }
}

TEST(LocalFiles, AStoreOthersCouldReadIsClosedOnOpen) {
  AgentBinary agent;
  write_agent_config(agent);
  testing::open_agent_db(agent);
  const fs::path db = testing::agent_database(agent);
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  ASSERT_EQ(::chmod((db.string() + "-wal").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(data_folder(agent).c_str(), 0755), 0);
  agent.set_env("ZYR_LOG=info");
  agent.set_env("NO_COLOR=1");
  auto run = agent.run({"jobs", "list"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(testing::contains_in_order(
      run.out, {" INFO zyr_agent_cli: " + data_folder(agent).string() +
                    " could be read by group or others (mode 0755); closed to 0700\n",
                " INFO zyr_agent::db: " + db.string() +
                    " could be read by group or others (mode 0644); closed to 0600\n"}));
  EXPECT_EQ(mode_of(data_folder(agent)), 0700u);
  for (const std::string suffix : {"", "-wal", "-shm"})
    EXPECT_EQ(mode_of(db.string() + suffix), 0600u) << suffix;
}

// Each path the agent trusts, group-writable: a folder of this user's is closed
// to 0700, a file to 0600, with one WARN line, and the command goes on.
TEST(LocalFiles, OwnPathsThatOthersCanWriteAreClosedWithAWarning) {
  struct Case {
    std::string name;
    std::function<fs::path(const AgentBinary&)> path;
    mode_t loose;
    mode_t closed;
    std::vector<std::string> command;
  };
  const std::vector<Case> cases = {
      {"configuration folder",
       [](const AgentBinary& a) { return a.default_config().parent_path(); },
       0770,
       0700,
       {"jobs", "list"}},
      {"data folder", data_folder, 0775, 0700, {"jobs", "list"}},
      {"store", testing::agent_database, 0660, 0600, {"jobs", "list"}},
      {"PID file", pid_file, 0664, 0600, {"stop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentBinary agent;
    write_agent_config(agent);
    testing::open_agent_db(agent);
    write_file(pid_file(agent), "4294967295\n");
    const fs::path path = c.path(agent);
    ASSERT_EQ(::chmod(path.c_str(), c.loose), 0);
    agent.set_env("ZYR_LOG=warn");
    agent.set_env("NO_COLOR=1");
    auto run = agent.run(c.command);
    const std::string line =
        fmt::format(" WARN {}: {} could be written by group or others (mode {:04o}); closed to {:04o}\n",
                    c.name == "store" ? "zyr_agent::db" : "zyr_agent_cli", path.string(), c.loose, c.closed);
    EXPECT_TRUE(testing::contains_in_order(run.out, {line})) << run.err;
    EXPECT_EQ(run.out.find(" WARN ", run.out.find(line) + 1), std::string::npos) << "one line: " << run.out;
    EXPECT_EQ(mode_of(path), c.closed);
  }
}

// Each path the agent trusts, owned by another user: the command fails naming
// the path and the owner, before it writes anything.
TEST(LocalFiles, PathsOfAnotherUserAreRefusedBeforeAnythingIsWritten) {
  require_root();
  const std::vector<PathCase> cases = {
      {"configuration folder",
       [](const AgentBinary& a) { return a.default_config().parent_path(); },
       {"configure", "--api-key", "zyrpk_zyxwvutsrqponmlk"}},
      {"configuration folder, a database command",
       [](const AgentBinary& a) { return a.default_config().parent_path(); },
       {"jobs", "list"}},
      {"data folder", data_folder, {"jobs", "list"}},
      {"store", testing::agent_database, {"jobs", "list"}},
      {"PID file, stop", pid_file, {"stop"}},
      // prepare_quiet_agent writes kReceiverOff.
      {"PID file, start", pid_file, {"start"}},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    AgentBinary agent;
    prepare_quiet_agent(agent);
    write_file(pid_file(agent), "4242\n");
    if (c.path(agent) == testing::agent_database(agent)) testing::open_agent_db(agent);
    const fs::path path = c.path(agent);
    give_to_nobody(path);
    const std::string config = read_file(agent.default_config());
    const std::set<std::string> before = names_in(data_folder(agent));
    const std::string pid = read_file(pid_file(agent));

    auto run = agent.run(c.command);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err,
              refusal("Refusing to use " + path.string() + ": it belongs to another user, " + kNobody));
    EXPECT_EQ(read_file(agent.default_config()), config);
    EXPECT_EQ(names_in(data_folder(agent)), before);
    EXPECT_EQ(read_file(pid_file(agent)), pid);
  }
}

// XDG_DATA_HOME in a folder another user made (and so can empty and refill at
// will), or in a sticky shared folder where another user made the data folder
// first: refused. A sticky shared folder above a data folder of this user's is
// normal.
TEST(LocalFiles, ADataFolderAnotherUserCanReplaceIsRefused) {
  require_root();
  AgentBinary agent;
  write_agent_config(agent);
  const fs::path temp = fs::canonical(agent.temp().path());

  const fs::path shared = temp / "shared";
  fs::create_directories(shared);
  give_to_nobody(shared);
  agent.set_env("XDG_DATA_HOME=" + shared.string());
  auto run = agent.run({"jobs", "list"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, refusal("Refusing to use " + (shared / "zyr-agent").string() + ": the folder " +
                             shared.string() + " above it belongs to another user, " + kNobody));
  EXPECT_TRUE(fs::is_empty(shared));

  const fs::path sticky = temp / "sticky";
  fs::create_directories(sticky);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  agent.set_env("XDG_DATA_HOME=" + sticky.string());
  fs::create_directories(sticky / "zyr-agent");
  give_to_nobody(sticky / "zyr-agent");
  run = agent.run({"jobs", "list"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, refusal("Refusing to use " + (sticky / "zyr-agent").string() +
                             ": it belongs to another user, " + kNobody));
  EXPECT_TRUE(fs::is_empty(sticky / "zyr-agent"));

  fs::remove(sticky / "zyr-agent");
  run = agent.run({"jobs", "list"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(mode_of(sticky / "zyr-agent"), 0700u);
  EXPECT_TRUE(fs::exists(sticky / "zyr-agent" / "agent.db"));
}

// A link planted at the store or at the PID file is refused, not followed:
// the file it names stays as it was.
TEST(LocalFiles, LinksAtTheStoreAndThePidFileAreRefused) {
  const std::vector<PathCase> cases = {
      {"store", testing::agent_database, {"jobs", "list"}},
      {"PID file, stop", pid_file, {"stop"}},
      // prepare_quiet_agent writes kReceiverOff.
      {"PID file, start", pid_file, {"start"}},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    AgentBinary agent;
    prepare_quiet_agent(agent);
    const fs::path target = agent.temp() / "target";
    write_file(target, "4242\n");
    fs::create_symlink(target, c.path(agent));

    auto run = agent.run(c.command);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, refusal("Refusing to use " + c.path(agent).string() + ": it is a symbolic link"));
    EXPECT_EQ(read_file(target), "4242\n");
    EXPECT_EQ(names_in(data_folder(agent)), std::set<std::string>{c.path(agent).filename().string()});
  }
}

// The agent's configuration folder left open to everyone (0777): what was
// judged there may be swapped by another user before the folder is closed.
// The agent holds at the folder's chmod (the fault library's gate) while
// nobody puts a link to another file in the place of config.toml; the file is
// then refused, never closed through the link.
TEST(LocalFiles, AFileSwappedBeforeItsFolderIsClosedIsRefusedAndNotChanged) {
  require_root();
  AgentBinary agent;
  prepare_quiet_agent(agent);
  const fs::path config = agent.default_config();
  const fs::path folder = config.parent_path();
  // nobody must reach the folder: every folder above it is 0755.
  for (fs::path above = folder.parent_path(); above != agent.temp().path().parent_path();
       above = above.parent_path())
    ASSERT_EQ(::chmod(above.c_str(), 0755), 0) << above;
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(config.c_str(), 0666), 0);
  const fs::path target = agent.temp() / "someone-elses";
  write_file(target, "x");
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);

  const fs::path gate = agent.temp() / "gate";
  const auto env = testing::with_entries(
      testing::agent_environment(agent.home()),
      testing::fault_environment({folder.string() + "$"}, "fchmod:1:PAUSE", agent.temp() / "trace", gate));
  testing::RunningAgent running({"jobs", "list"}, env, agent.temp().path());
  ASSERT_TRUE(zyr::testing::wait_until([&] { return fs::exists(gate.string() + ".reached"); }))
      << running.err();
  const auto swapped = zyr::testing::run_as_user(kNobodyUid, kNobodyGid, [&] {
    const std::string moved = config.string() + ".moved";
    return ::rename(config.c_str(), moved.c_str()) == 0 && ::symlink(target.c_str(), config.c_str()) == 0 ? 0
                                                                                                          : 1;
  });
  write_file(gate.string() + ".open", "");
  ASSERT_EQ(swapped, 0);

  const auto status = running.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(running.err(), refusal("Refusing to use " + config.string() + ": " + config.string() +
                                   " was replaced or removed while it was checked"));
  EXPECT_EQ(mode_of(target), 0666u);
}

// Writes `text` as a new file at `path`, in the forked child of another user.
bool plant_file(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && written;
}

// A configuration the operator named in a sticky folder that everyone may add
// names to: what another user puts at that name once the agent has checked it
// (the agent is held at the file's opening meanwhile) is refused, and their
// dashboard URL is never loaded.
TEST(LocalFiles, AConfigurationPutAtItsNameAfterItsCheckIsRefused) {
  require_root();
  struct Case {
    std::string name;
    bool checked_file;  // root's own file is there at the check, and gone before the other user comes
    bool link;          // the other user puts a link to a file of theirs rather than the file
    std::string refused_as;
  };
  const std::vector<Case> cases = {
      {"a file where nothing was", false, false, std::string("it belongs to another user, ") + kNobody},
      {"a link where nothing was", false, true, "it is a symbolic link"},
      {"a file where the checked one was", true, false,
       std::string("it belongs to another user, ") + kNobody},
  };
  const std::string theirs_text =
      "app_version = \"6.6.6\"\ndashboard_url = \"http://127.0.0.2:6666\"\napi_key = \"" +
      std::string(testing::kApiKey) + "\"\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentBinary agent;
    agent.set_env("ZYR_LOG=off");
    const fs::path temp = fs::canonical(agent.temp().path());
    ASSERT_EQ(::chmod(temp.c_str(), 0755), 0);
    const fs::path sticky = temp / "sticky";
    fs::create_directory(sticky);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    const fs::path config = sticky / "agent.toml";
    if (c.checked_file) {
      write_file(config, "app_version = \"0.6.1\"\napi_key = \"" + std::string(testing::kApiKey) + "\"\n");
      ASSERT_EQ(::chmod(config.c_str(), 0600), 0);
    }
    const fs::path gate = temp / "gate";
    const auto env = testing::with_entries(
        agent.env(),
        testing::fault_environment({config.string() + "$"}, "open:1:PAUSE", temp / "trace", gate));
    testing::RunningAgent running({"status", "--config", config.string()}, env, temp);
    EXPECT_TRUE(zyr::testing::wait_until([&] { return fs::exists(gate.string() + ".reached"); }))
        << "the configuration was never opened: " << running.out() << running.err();

    if (c.checked_file) fs::remove(config);
    const auto planted = zyr::testing::run_as_user(kNobodyUid, kNobodyGid, [&] {
      if (!c.link) return plant_file(config, theirs_text) ? 0 : 1;
      const fs::path target = sticky / "theirs.toml";
      return plant_file(target, theirs_text) && ::symlink(target.c_str(), config.c_str()) == 0 ? 0 : 1;
    });
    ASSERT_EQ(planted, 0);
    write_file(gate.string() + ".open", "");

    EXPECT_EQ(running.wait_exit(), 1) << running.out();
    EXPECT_EQ(running.err(), refusal("Refusing to use " + config.string() + ": " + c.refused_as));
    EXPECT_EQ(running.out().find("127.0.0.2"), std::string::npos) << running.out();
  }
}

// A data folder of the agent's left open to everyone (1777) with another
// user's link planted in it at a file the command uses: refused, and the
// folder is not tightened first, since nothing changes before every check has
// passed.
TEST(LocalFiles, NothingIsTightenedBeforeAPlantedLinkInTheDataFolderIsRefused) {
  require_root();
  const std::vector<PathCase> cases = {
      {"store", testing::agent_database, {"jobs", "list"}},
      {"store's log",
       [](const AgentBinary& a) { return fs::path(testing::agent_database(a).string() + "-wal"); },
       {"jobs", "list"}},
      {"PID file, stop", pid_file, {"stop"}},
      // prepare_quiet_agent writes kReceiverOff.
      {"PID file, start", pid_file, {"start"}},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    AgentBinary agent;
    prepare_quiet_agent(agent);
    ASSERT_EQ(::chmod(data_folder(agent).c_str(), 01777), 0);
    const fs::path target = agent.temp() / "target";
    write_file(target, "4242\n");
    fs::create_symlink(target, c.path(agent));
    give_to_nobody(c.path(agent));

    auto run = agent.run(c.command);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, refusal("Refusing to use " + c.path(agent).string() + ": it is a symbolic link"));
    EXPECT_EQ(mode_of(data_folder(agent)), 01777u);
    EXPECT_EQ(read_file(target), "4242\n");
    EXPECT_EQ(names_in(data_folder(agent)), std::set<std::string>{c.path(agent).filename().string()});
  }
}

}  // namespace
}  // namespace zyr::cli
