// The folders around the data and configuration folders, through the real
// binary run as root, with nobody as the other local user who plants links and
// folders where a shared folder lets them: what is refused and what is used,
// the mode of every folder afterwards, and that nothing is written outside the
// agent's own folders.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_binary.hpp"
#include "process_runner.hpp"
#include "support/as_user.hpp"
#include "support/temp_dir.hpp"

namespace zyr::cli {
namespace {

namespace fs = std::filesystem;
using testing::AgentBinary;
using zyr::testing::kNobodyGid;
using zyr::testing::kNobodyUid;

// A mount for one case, taken away before its folders are removed.
class Mount final {
 public:
  explicit Mount(fs::path at) : at_(std::move(at)) {}
  ~Mount() { ::umount2(at_.c_str(), MNT_DETACH); }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

 private:
  fs::path at_;
};

// One case's folders: `base` is root's, 0755, and holds `etc`, a folder of
// root's that stands for /etc (mode 0755, one file).
struct Layout {
  AgentBinary& agent;
  fs::path base;
  std::vector<std::unique_ptr<Mount>> mounts;

  std::string at(const std::string& relative) const { return (base / relative).string(); }

  void folder(const std::string& relative, mode_t mode, gid_t group = 0) const {
    fs::create_directories(base / relative);
    ASSERT_EQ(::chown((base / relative).c_str(), 0, group), 0);
    ASSERT_EQ(::chmod((base / relative).c_str(), mode), 0);
  }

  // Runs a program as nobody (nogroup, no other group), as another local user would.
  void as_nobody(const std::vector<std::string>& command) const {
    std::vector<std::string> argv = zyr::testing::as_unprivileged();
    argv.insert(argv.end(), command.begin(), command.end());
    const testing::ProcessResult result = testing::run_process(argv, {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(result.exit_status, 0) << fmt::format("{}", fmt::join(command, " ")) << ": " << result.err;
  }

  void mount(const std::string& source, const std::string& relative, const char* type, unsigned long flags,
             const char* options) {
    ASSERT_EQ(::mount(source.c_str(), at(relative).c_str(), type, flags, options), 0) << relative;
    mounts.push_back(std::make_unique<Mount>(base / relative));
  }
};

// Every path under `base` with its type, owner, mode, size or link target,
// except what lies in one of `own` (the agent's folders, which it may change).
std::map<std::string, std::string> snapshot(const fs::path& base, const std::vector<std::string>& own) {
  std::map<std::string, std::string> found;
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), base).string();
    bool mine = false;
    for (const std::string& folder : own)
      mine = mine || relative == folder || relative.starts_with(folder + "/");
    if (mine) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    struct stat info {};
    EXPECT_EQ(::lstat(it->path().c_str(), &info), 0) << relative;
    std::string text = fmt::format("{:o} {}:{}", info.st_mode, info.st_uid, info.st_gid);
    if (S_ISLNK(info.st_mode)) text += " -> " + fs::read_symlink(it->path()).string();
    if (S_ISREG(info.st_mode)) text += fmt::format(" {} bytes", info.st_size);
    found[relative] = text;
  }
  return found;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

std::string group_writable(const Layout& l, const std::string& holder) {
  return fmt::format(
      "Refusing to use {0}/zyr-agent: other users may write to the folder {0} above it (mode 2775, owner "
      "root (uid 0)); take their write permission away (chmod go-w {0}) or make it sticky (chmod +t {0})",
      l.at(holder));
}

std::string foreign_link(const Layout& l, const std::string& path, const std::string& link,
                         const std::string& holder) {
  const std::string where = link == path ? "it is" : l.at(link) + " on its way is";
  return fmt::format(
      "Refusing to use {}: {} a symbolic link of another user, nobody (uid 65534), in the sticky folder {} "
      "(mode 1777); remove the link or use another folder",
      l.at(path), where, l.at(holder));
}

struct Case {
  std::string name;
  std::function<void(Layout&)> build;                 // folders, plants and environment
  std::function<std::string(const Layout&)> refusal;  // null: the command succeeds
  std::map<std::string, mode_t> modes;                // folders and their modes afterwards
  std::vector<std::string> own;                       // the agent's folders, which it may change
  std::string store;                                  // where agent.db is made, on success
};

// Another user's link at "zyr-agent" in the folder `variable` names, to a
// folder of root's: refused, the holder and the link's target as they were.
// A group-writable holder is refused itself; in a sticky one, the link is.
Case planted_link(std::string name, const std::string& variable, mode_t holder_mode,
                  const std::string& target) {
  const bool sticky = (holder_mode & S_ISVTX) != 0;
  const std::string holder = sticky ? "sticky" : "shared";
  const mode_t target_mode = target == "etc" ? 0755 : 01777;
  return Case{std::move(name),
              [=](Layout& l) {
                l.folder(holder, holder_mode, sticky ? 0 : kNobodyGid);
                l.folder(target, target_mode);
                l.as_nobody({"/bin/ln", "-s", l.at(target), l.at(holder + "/zyr-agent")});
                l.agent.set_env(variable + "=" + l.at(holder));
              },
              [=](const Layout& l) {
                return sticky ? foreign_link(l, holder + "/zyr-agent", holder + "/zyr-agent", holder)
                              : group_writable(l, holder);
              },
              {{holder, holder_mode}, {target, target_mode}},
              {},
              {}};
}

TEST(FolderLayouts, FoldersOnTheWayAreCheckedAsGivenAndNothingIsWrittenOutside) {
  if (!zyr::testing::running_as_root()) GTEST_SKIP() << "another user's plants need root";
  const std::vector<Case> cases = {
      planted_link("group-writable data home, another user's link", "XDG_DATA_HOME", 02775, "etc"),
      planted_link("group-writable configuration home, another user's link", "XDG_CONFIG_HOME", 02775, "etc"),
      planted_link("sticky data home, another user's link", "XDG_DATA_HOME", 01777, "etc"),
      planted_link("sticky configuration home, another user's link to a shared folder", "XDG_CONFIG_HOME",
                   01777, "public"),
      {"sticky data home, another user's folder",
       [](Layout& l) {
         l.folder("sticky", 01777);
         l.as_nobody({"/bin/mkdir", "-m", "0755", l.at("sticky/zyr-agent")});
         l.agent.set_env("XDG_DATA_HOME=" + l.at("sticky"));
       },
       [](const Layout& l) {
         return "Refusing to use " + l.at("sticky/zyr-agent") +
                ": it belongs to another user, nobody (uid 65534)";
       },
       {{"sticky", 01777}, {"sticky/zyr-agent", 0755}},
       {},
       {}},
      {"another user's link on the way to the data folder",
       [](Layout& l) {
         l.folder("sticky", 01777);
         l.as_nobody({"/bin/ln", "-s", l.at("etc"), l.at("sticky/data")});
         l.agent.set_env("XDG_DATA_HOME=" + l.at("sticky/data"));
       },
       [](const Layout& l) { return foreign_link(l, "sticky/data/zyr-agent", "sticky/data", "sticky"); },
       {{"sticky", 01777}, {"etc", 0755}},
       {},
       {}},
      {"data folder renamed away and replaced by a link",
       [](Layout& l) {
         l.folder("xdg", 0755);
         l.agent.set_env("XDG_DATA_HOME=" + l.at("xdg"));
         const testing::ProcessResult first = l.agent.run({"jobs", "list"});
         ASSERT_EQ(first.exit_status, 0) << first.err;
         l.folder("xdg", 02775, kNobodyGid);
         l.as_nobody({"/bin/mv", l.at("xdg/zyr-agent"), l.at("xdg/moved")});
         l.as_nobody({"/bin/ln", "-s", l.at("etc"), l.at("xdg/zyr-agent")});
       },
       [](const Layout& l) { return group_writable(l, "xdg"); },
       {{"xdg", 02775}, {"xdg/moved", 0700}, {"etc", 0755}},
       {},
       {}},
      {"home through a link of root's",
       [](Layout& l) {
         l.folder("real-home", 0755);
         fs::create_directory_symlink(l.at("real-home"), l.base / "home-link");
         l.agent.set_env("HOME=" + l.at("home-link"));
       },
       nullptr,
       {{"real-home", 0755},
        {"real-home/.local", 0700},
        {"real-home/.local/share", 0700},
        {"real-home/.local/share/zyr-agent", 0700}},
       {"real-home/.local"},
       "real-home/.local/share/zyr-agent/agent.db"},
      {"home on a bind mount",
       [](Layout& l) {
         l.folder("disk/home", 0755);
         l.folder("mounted", 0755);
         l.mount(l.at("disk/home"), "mounted", nullptr, MS_BIND, nullptr);
         l.agent.set_env("HOME=" + l.at("mounted"));
       },
       nullptr,
       {{"mounted", 0755}, {"mounted/.local", 0700}, {"mounted/.local/share/zyr-agent", 0700}},
       {"mounted/.local", "disk/home/.local"},
       "disk/home/.local/share/zyr-agent/agent.db"},
      {"home on a tmpfs",
       [](Layout& l) {
         l.folder("tmpfs", 0755);
         l.mount("tmpfs", "tmpfs", "tmpfs", 0, "mode=1777");
         l.agent.set_env("HOME=" + l.at("tmpfs"));
       },
       nullptr,
       {{"tmpfs", 01777}, {"tmpfs/.local", 0700}, {"tmpfs/.local/share/zyr-agent", 0700}},
       {"tmpfs/.local"},
       "tmpfs/.local/share/zyr-agent/agent.db"},
      {"XDG folders of the user's own",
       [](Layout& l) {
         l.folder("own/data", 0700);
         l.folder("own/config/zyr-agent", 0770);
         l.folder("own/config", 0700);
         l.agent.set_env("XDG_DATA_HOME=" + l.at("own/data"));
         l.agent.set_env("XDG_CONFIG_HOME=" + l.at("own/config"));
       },
       nullptr,
       {{"own/data", 0700},
        {"own/data/zyr-agent", 0700},
        {"own/config", 0700},
        {"own/config/zyr-agent", 0700}},
       {"own/data/zyr-agent", "own/config/zyr-agent"},
       "own/data/zyr-agent/agent.db"},
      {"sticky shared folder with the user's own entry",
       [](Layout& l) {
         l.folder("sticky/zyr-agent", 0755);
         l.folder("sticky", 01777);
         l.as_nobody({"/bin/mkdir", "-m", "0755", l.at("sticky/theirs")});
         l.agent.set_env("XDG_DATA_HOME=" + l.at("sticky"));
       },
       nullptr,
       {{"sticky", 01777}, {"sticky/zyr-agent", 0700}, {"sticky/theirs", 0755}},
       {"sticky/zyr-agent"},
       "sticky/zyr-agent/agent.db"},
      {"the user's own link to a folder of the user's",
       [](Layout& l) {
         l.folder("xdg", 0755);
         l.folder("elsewhere", 0755);
         fs::create_directory_symlink(l.at("elsewhere"), l.base / "xdg" / "zyr-agent");
         l.agent.set_env("XDG_DATA_HOME=" + l.at("xdg"));
       },
       nullptr,
       // A folder a link names is not the agent's to close.
       {{"xdg", 0755}, {"elsewhere", 0755}},
       {"elsewhere/agent.db", "elsewhere/agent.db-wal", "elsewhere/agent.db-shm"},
       "elsewhere/agent.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentBinary agent;
    agent.set_env("ZYR_LOG=off");
    Layout layout{agent, fs::canonical(agent.temp().path()), {}};
    layout.folder(".", 0755);
    layout.folder("home", 0755);
    layout.folder("etc", 0755);
    zyr::testing::write_file(layout.base / "etc" / "passwd", "root:x:0:0::/root:/bin/sh\n");
    c.build(layout);
    if (::testing::Test::HasFatalFailure()) return;
    const auto before = snapshot(layout.base, c.own);

    const testing::ProcessResult run = agent.run({"jobs", "list"});
    if (c.refusal) {
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_EQ(run.err, "Error: \"" + c.refusal(layout) + "\"\n");
    } else {
      EXPECT_EQ(run.exit_status, 0) << run.err;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(layout.base / c.store))) << c.store;
    }
    for (const auto& [folder, mode] : c.modes) EXPECT_EQ(mode_of(layout.base / folder), mode) << folder;
    EXPECT_EQ(snapshot(layout.base, c.own), before);
  }
}

}  // namespace
}  // namespace zyr::cli
