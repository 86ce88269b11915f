// The folders around the data and configuration folders, through the real
// binary run as root, with nobody as the other local user who plants links and
// folders where a shared folder lets them: what is refused and what is used,
// the mode of every folder afterwards, and that nothing is written outside the
// agent's own folders.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "agent_binary.hpp"
#include "process_runner.hpp"
#include "support/as_user.hpp"
#include "support/private_accounts.hpp"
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
  // Takes the path only: Layout::mount makes a Mount after ::mount has succeeded, so a mount that
  // failed is never undone.
  explicit Mount(fs::path at) : at_(std::move(at)) {}
  // MNT_DETACH detaches lazily, so the unmount goes through even while something under the mount
  // is still open; its result is not checked.
  ~Mount() { ::umount2(at_.c_str(), MNT_DETACH); }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

 private:
  fs::path at_;
};

// One case's folders: `base` is root's, 0755, and holds `etc`, a folder of
// root's that stands for /etc (mode 0755, one file).
struct Layout {
  // Builders set environment entries and run the binary through this agent; both loops declare the
  // Layout after the agent, so the Layout and its mounts are destroyed first.
  AgentBinary& agent;
  fs::path base;
  // Each Mount is unmounted when the vector is destroyed, at the end of its case.
  std::vector<std::unique_ptr<Mount>> mounts;

  std::string at(const std::string& relative) const { return (base / relative).string(); }

  // create_directories makes missing parents with the default owner and mode, and only the last
  // folder gets `owner`, `group` and `mode`. Calling it again on an existing folder resets them,
  // which builders use to change a parent after making its child. With the default owner and
  // group, the folder is root's.
  void folder(const std::string& relative, mode_t mode, gid_t group = 0, uid_t owner = 0) const {
    fs::create_directories(base / relative);
    // These ASSERTs return only from this helper; the loops check HasFatalFailure after building.
    ASSERT_EQ(::chown((base / relative).c_str(), owner, group), 0);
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
    // A failed mount stops here, before a Mount is recorded, so no destructor unmounts a path that
    // was never mounted.
    ASSERT_EQ(::mount(source.c_str(), at(relative).c_str(), type, flags, options), 0) << relative;
    mounts.push_back(std::make_unique<Mount>(base / relative));
  }
};

// Every path under `base` with its type, owner, mode, size or link target,
// except what lies in one of `own` (the agent's folders, which it may change).
std::map<std::string, std::string> snapshot(const fs::path& base, const std::vector<std::string>& own) {
  // std::map keeps paths sorted, so two snapshots are equal only when the same paths carry the
  // same descriptions.
  std::map<std::string, std::string> found;
  // The default iterator does not follow links to folders, so a planted link is recorded as a
  // link, and its target is walked only at its own place under base.
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), base).string();
    bool mine = false;
    for (const std::string& folder : own)
      mine = mine || relative == folder || relative.starts_with(folder + "/");
    if (mine) {
      // The contents of an own folder are skipped by disabling recursion; a link is never
      // descended anyway.
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    struct stat info {};
    EXPECT_EQ(::lstat(it->path().c_str(), &info), 0) << relative;
    // The whole mode is printed in octal with its type bits, e.g. a root folder of mode 0755 gives
    // "40755 0:0".
    std::string text = fmt::format("{:o} {}:{}", info.st_mode, info.st_uid, info.st_gid);
    if (S_ISLNK(info.st_mode)) text += " -> " + fs::read_symlink(it->path()).string();
    // The size of a regular file reveals a write into it, such as into etc/passwd through a
    // followed link.
    if (S_ISREG(info.st_mode)) text += fmt::format(" {} bytes", info.st_size);
    found[relative] = text;
  }
  return found;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  // A missing path gives 0, which differs from every expected mode, so a folder that was removed
  // fails the check.
  if (::lstat(path.c_str(), &info) != 0) return 0;
  // 07777 keeps the setgid and sticky bits the cases expect, such as 02775 or 01777, and drops the
  // file type; lstat gives a link's own mode, not its target's.
  return info.st_mode & 07777;
}

// The members of nogroup other than root, as the account files name them:
// the group's list, then the accounts whose primary group it is.
std::string nogroup_members() {
  std::vector<std::string> members;
  const auto add = [&](const std::string& name) {
    // A name listed in both files is kept once, and root is never counted.
    if (name != "root" && std::ranges::find(members, name) == members.end()) members.push_back(name);
  };
  const auto fields_of = [](const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    // A trailing empty field yields no element: "g:x:65534:" splits into {"g","x","65534"}, so a
    // group whose member list is empty fails the size check below.
    for (std::string field; std::getline(split, field, separator);) fields.push_back(field);
    return fields;
  };
  std::istringstream groups(zyr::testing::read_file("/etc/group"));
  for (std::string line; std::getline(groups, line);) {
    const auto fields = fields_of(line, ':');
    // Fields of /etc/group are name, password, gid and members; only the line whose gid is
    // kNobodyGid counts.
    if (fields.size() < 4 || fields[2] != std::to_string(kNobodyGid)) continue;
    for (const std::string& name : fields_of(fields[3], ',')) add(name);
  }
  std::istringstream accounts(zyr::testing::read_file("/etc/passwd"));
  for (std::string line; std::getline(accounts, line);) {
    const auto fields = fields_of(line, ':');
    // In /etc/passwd the fourth field is the primary gid, so accounts whose primary group is
    // nogroup count as members too.
    if (fields.size() >= 4 && fields[3] == std::to_string(kNobodyGid)) add(fields[0]);
  }
  // Names follow first-seen order, group file first, and are joined with ", "; the result is empty
  // when there is no other member.
  return fmt::format("{}", fmt::join(members, ", "));
}

// The text fixes mode 2775 and gid 65534, so it fits only holders made with 02775 and kNobodyGid,
// as planted_link and the renamed-away case make them.
std::string group_writable(const Layout& l, const std::string& holder) {
  return fmt::format(
      "Refusing to use {0}/zyr-agent: other users may write to the folder {0} above it (mode 2775, owner "
      "root (uid 0), group nogroup (gid 65534), which has other members: {1}); take their write permission "
      "away (chmod go-w {0}) or make it sticky (chmod +t {0})",
      l.at(holder), nogroup_members());
}

std::string foreign_link(const Layout& l, const std::string& path, const std::string& link,
                         const std::string& holder) {
  // When the link is the path itself the text says "it is"; otherwise it names the link, e.g. path
  // "sticky/data/zyr-agent" with link "sticky/data" gives "<base>/sticky/data on its way is".
  const std::string where = link == path ? "it is" : l.at(link) + " on its way is";
  // The text fixes nobody as the link's owner and 1777 as the holder's mode, matching links that
  // as_nobody plants in a 01777 folder.
  return fmt::format(
      "Refusing to use {}: {} a symbolic link of another user, nobody (uid 65534), in the sticky folder {} "
      "(mode 1777); remove the link or use another folder",
      l.at(path), where, l.at(holder));
}

// The loop runs build before the binary, then checks the refusal or the store, the listed modes,
// and that the snapshot outside own is unchanged.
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
  // "etc" keeps the mode it was made with; any other target is made world-writable and sticky,
  // like a shared folder.
  const mode_t target_mode = target == "etc" ? 0755 : 01777;
  return Case{std::move(name),
              [=](Layout& l) {
                // A non-sticky holder gets group nogroup, so nobody may write in it through its
                // group; a sticky holder stays in root's group.
                l.folder(holder, holder_mode, sticky ? 0 : kNobodyGid);
                l.folder(target, target_mode);
                l.as_nobody({"/bin/ln", "-s", l.at(target), l.at(holder + "/zyr-agent")});
                l.agent.set_env(variable + "=" + l.at(holder));
              },
              [=](const Layout& l) {
                // For the sticky holder, both the path and the link are holder/zyr-agent, so the
                // message reads "it is".
                return sticky ? foreign_link(l, holder + "/zyr-agent", holder + "/zyr-agent", holder)
                              : group_writable(l, holder);
              },
              {{holder, holder_mode}, {target, target_mode}},
              {},
              {}};
}

TEST(FolderLayouts, FoldersOnTheWayAreCheckedAsGivenAndNothingIsWrittenOutside) {
  // Changing owners and running commands as nobody need root, so under any other account the whole
  // test is skipped.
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
         // Mode 0755 leaves the folder unwritable by others, so it is refused for its owner alone,
         // not for its mode.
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
         // The link lies inside the data home the variable names, so the agent meets it on the way
         // to data/zyr-agent, and etc must stay 0755.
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
         // A first run as root makes xdg/zyr-agent; that run must succeed before the folder can be
         // moved.
         const testing::ProcessResult first = l.agent.run({"jobs", "list"});
         ASSERT_EQ(first.exit_status, 0) << first.err;
         // Only now does xdg become group-writable for nogroup, which lets nobody rename the
         // agent's folder and put a link to etc in its place; the moved folder keeps 0700.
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
         // The link is root's, the account the binary runs as, so it is followed and the new
         // folders, intermediates included, are made 0700 in real-home.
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
         // disk/home and mounted show the same folder, so the .local the agent makes appears under
         // both paths and both are own.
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
         // The tmpfs root takes mode 1777 from the option: a world-writable, sticky HOME that is
         // used as it is and keeps 01777.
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
         // Making own/config/zyr-agent first created own/config with the default mode; this call
         // sets it to 0700. The agent's 0770 folder must end at 0700.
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
         // sticky/zyr-agent is made root's before sticky is opened to all, so the agent finds its
         // own folder inside a shared one; nobody's folder beside it must stay 0755.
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
         // Root's own link to another folder of root's is accepted: the database and the files
         // with -wal and -shm suffixes land in elsewhere, and only those may change.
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
    // Standard error is compared whole on refusal, so logging is turned off.
    agent.set_env("ZYR_LOG=off");
    // canonical resolves any link in the temporary path, so base holds no links but those the
    // cases plant, and expected paths match the resolved paths.
    Layout layout{agent, fs::canonical(agent.temp().path()), {}};
    layout.folder(".", 0755);
    layout.folder("home", 0755);
    layout.folder("etc", 0755);
    // etc holds one regular file, whose size in the snapshot would show a write made through a
    // link to etc.
    zyr::testing::write_file(layout.base / "etc" / "passwd", "root:x:0:0::/root:/bin/sh\n");
    c.build(layout);
    // A failed ASSERT in a builder only returned from that helper; this ends the whole test
    // instead of running on a half-made layout.
    if (::testing::Test::HasFatalFailure()) return;
    const auto before = snapshot(layout.base, c.own);

    const testing::ProcessResult run = agent.run({"jobs", "list"});
    if (c.refusal) {
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_EQ(run.err, "Error: \"" + c.refusal(layout) + "\"\n");
    } else {
      EXPECT_EQ(run.exit_status, 0) << run.err;
      // symlink_status makes a link at the store fail, so the database must be a real file at the
      // expected place.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(layout.base / c.store))) << c.store;
    }
    for (const auto& [folder, mode] : c.modes) EXPECT_EQ(mode_of(layout.base / folder), mode) << folder;
    // Everything outside own, including holders, targets and etc, must be as it was after build.
    EXPECT_EQ(snapshot(layout.base, c.own), before);
  }
}

// The folders of an account alone in its own group, zyr-solo, which runs the
// agent under umask 002 in a mount namespace where the test's account files
// are the system's. Folders that the group may write are its own when the
// group is the owner's alone; a group with any other member, or with none,
// and others' write are refused, and nothing is written outside.
struct PrivateGroupCase {
  std::string name;
  std::function<void(Layout&, const zyr::testing::PrivateAccounts&)> build;
  // The refusal of every command; null: they succeed.
  std::function<std::string(const Layout&, const zyr::testing::TestAccounts&)> refusal;
  std::map<std::string, mode_t> modes;  // folders and their modes afterwards
  std::vector<std::string> own;         // the agent's folders, which it may change
};

// Runs a program as zyr-solo under umask 002, as the operator would.
void as_solo(const zyr::testing::PrivateAccounts& accounts, const std::vector<std::string>& command) {
  // run_as gives the argument prefix that runs the command as zyr-solo in its own group; the
  // command is appended after it.
  std::vector<std::string> argv = accounts.run_as(accounts.ids().solo, accounts.ids().solo_group);
  argv.insert(argv.end(), command.begin(), command.end());
  const testing::ProcessResult result = testing::run_process(argv, {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(result.exit_status, 0) << fmt::format("{}", fmt::join(command, " ")) << ": " << result.err;
}

// HOME at `home`, the account's in its own group, mode `mode`.
void solo_home(Layout& l, const zyr::testing::TestAccounts& ids, const std::string& home, mode_t mode) {
  l.folder(home, mode, ids.solo_group, ids.solo);
  l.agent.set_env("HOME=" + l.at(home));
}

// The refused path is always home/solo/.config/zyr-agent, and `folder` is the writable folder
// above it; {2:04o} prints 02775 as "2775" and 0775 as "0775".
std::string home_refusal(const Layout& l, const std::string& folder, mode_t mode, const std::string& who) {
  return fmt::format(
      "Refusing to use {0}/.config/zyr-agent: other users may write to the folder {1} above it (mode "
      "{2:04o}, "
      "{3}); take their write permission away (chmod go-w {1}) or make it sticky (chmod +t {1})",
      l.at("home/solo"), l.at(folder), mode, who);
}

TEST(FolderLayouts, PrivateGroupFoldersAreTrustedAndSharedGroupsRefused) {
  auto made = zyr::testing::PrivateAccounts::make();
  // make reports why the private accounts cannot be set up, and the skip shows that text.
  if (!made) GTEST_SKIP() << made.error();
  const zyr::testing::PrivateAccounts& accounts = *made;
  const zyr::testing::TestAccounts& ids = accounts.ids();
  // [0] is the configuration folder and [1] the data folder; the checks after a successful case
  // use them by index.
  const std::vector<std::string> agent_folders = {"home/solo/.config/zyr-agent",
                                                  "home/solo/.local/share/zyr-agent"};
  const std::vector<PrivateGroupCase> cases = {
      {"HOME 0775",
       [&](Layout& l, const auto&) { solo_home(l, ids, "home/solo", 0775); },
       nullptr,
       {{"home/solo", 0775},
        {"home/solo/.config/zyr-agent", 0700},
        {"home/solo/.local/share/zyr-agent", 0700}},
       {"home/solo/.config", "home/solo/.local"}},
      {"~/.config 0775, made by another program",
       [&](Layout& l, const auto&) {
         solo_home(l, ids, "home/solo", 0755);
         // .config exists before the run, group-writable in the private group, and keeps 0775;
         // only the agent's folder inside it is closed.
         l.folder("home/solo/.config", 0775, ids.solo_group, ids.solo);
       },
       nullptr,
       {{"home/solo/.config", 0775}, {"home/solo/.config/zyr-agent", 0700}},
       {"home/solo/.config/zyr-agent", "home/solo/.local"}},
      {"~/.local and ~/.local/share 0775, made by another program",
       [&](Layout& l, const auto&) {
         solo_home(l, ids, "home/solo", 0700);
         l.folder("home/solo/.local/share", 0775, ids.solo_group, ids.solo);
         // The call for .local/share made .local with the default mode; this call makes .local
         // 0775 too, so both group-writable folders stay as they are.
         l.folder("home/solo/.local", 0775, ids.solo_group, ids.solo);
       },
       nullptr,
       {{"home/solo/.local", 0775},
        {"home/solo/.local/share", 0775},
        {"home/solo/.local/share/zyr-agent", 0700}},
       {"home/solo/.config", "home/solo/.local/share/zyr-agent"}},
      {"the operator's own mkdir -p ~/.config/zyr-agent under umask 002",
       [&](Layout& l, const zyr::testing::PrivateAccounts& a) {
         solo_home(l, ids, "home/solo", 0755);
         as_solo(a, {"/bin/mkdir", "-p", l.at("home/solo/.config/zyr-agent")});
         // Checks that the umask left group write, so the case runs on a group-writable folder the
         // account made itself.
         ASSERT_EQ(mode_of(l.base / "home/solo/.config/zyr-agent"), 0775u);
       },
       nullptr,
       // The agent's own folder is closed; the one above is not the agent's.
       {{"home/solo/.config", 0775}, {"home/solo/.config/zyr-agent", 0700}},
       {"home/solo/.config/zyr-agent", "home/solo/.local"}},
      {"a 0775 folder above HOME, the account's own",
       [&](Layout& l, const auto&) {
         // The folder above HOME is zyr-solo's own and in its own group, so its group write is
         // accepted.
         l.folder("home", 0775, ids.solo_group, ids.solo);
         solo_home(l, ids, "home/solo", 0755);
       },
       nullptr,
       {{"home", 0775}, {"home/solo", 0755}},
       {"home/solo/.config", "home/solo/.local"}},
      {"a 0775 folder above HOME of root's, in a group that lists root alone",
       [&](Layout& l, const auto&) {
         // The group's only member is root, and the case expects it accepted.
         l.folder("home", 0775, ids.roots);
         solo_home(l, ids, "home/solo", 0755);
       },
       nullptr,
       {{"home", 0775}, {"home/solo", 0755}},
       {"home/solo/.config", "home/solo/.local"}},
      {"every folder 0775 under umask 002",
       [&](Layout& l, const auto&) {
         // Every folder on the way already exists and is group-writable in the private group, so
         // own lists only the agent's two folders and all the others must keep 0775.
         l.folder("home", 0775, ids.solo_group, ids.solo);
         solo_home(l, ids, "home/solo", 0775);
         for (const char* folder : {"home/solo/.config", "home/solo/.local", "home/solo/.local/share"})
           l.folder(folder, 0775, ids.solo_group, ids.solo);
       },
       nullptr,
       {{"home", 0775},
        {"home/solo", 0775},
        {"home/solo/.config", 0775},
        {"home/solo/.local", 0775},
        {"home/solo/.local/share", 0775}},
       agent_folders},
      {"HOME 2775 in another account's primary group",
       [&](Layout& l, const auto&) { l.folder("home/solo", 02775, ids.crew, ids.solo); },
       [](const Layout& l, const zyr::testing::TestAccounts& ids) {
         // The message names zyr-mate as the other member of zyr-crew.
         return home_refusal(
             l, "home/solo", 02775,
             fmt::format(
                 "owner zyr-solo (uid {}), group zyr-crew (gid {}), which has other members: zyr-mate",
                 ids.solo, ids.crew));
       },
       {{"home/solo", 02775}},
       {}},
      {"HOME 2775 in a group that lists another account",
       [&](Layout& l, const auto&) { l.folder("home/solo", 02775, ids.team, ids.solo); },
       [](const Layout& l, const zyr::testing::TestAccounts& ids) {
         // Here zyr-mate is in zyr-team's member list, and the refusal reads the same as for
         // zyr-crew.
         return home_refusal(
             l, "home/solo", 02775,
             fmt::format(
                 "owner zyr-solo (uid {}), group zyr-team (gid {}), which has other members: zyr-mate",
                 ids.solo, ids.team));
       },
       {{"home/solo", 02775}},
       {}},
      {"HOME 0775 in a group of no member",
       [&](Layout& l, const auto&) { l.folder("home/solo", 0775, ids.empty, ids.solo); },
       [](const Layout& l, const zyr::testing::TestAccounts& ids) {
         // A group with no member at all is refused too, with "which has no member".
         return home_refusal(
             l, "home/solo", 0775,
             fmt::format("owner zyr-solo (uid {}), group zyr-empty (gid {}), which has no member", ids.solo,
                         ids.empty));
       },
       {{"home/solo", 0775}},
       {}},
      {"a 0775 folder above HOME of root's, in the account's private group",
       [&](Layout& l, const auto&) {
         // home is root's here, not the account's, so zyr-solo counts as a member other than the
         // owner and the folder above HOME is refused.
         l.folder("home", 0775, ids.solo_group);
         solo_home(l, ids, "home/solo", 0755);
       },
       [](const Layout& l, const zyr::testing::TestAccounts& ids) {
         return home_refusal(
             l, "home", 0775,
             fmt::format("owner root (uid 0), group zyr-solo (gid {}), which has other members: zyr-solo",
                         ids.solo_group));
       },
       {{"home", 0775}, {"home/solo", 0755}},
       {}},
      {"HOME 0777",
       [&](Layout& l, const auto&) { l.folder("home/solo", 0777, ids.solo_group, ids.solo); },
       [](const Layout& l, const zyr::testing::TestAccounts& ids) {
         // Others' write is refused whatever the group, and the message names only the owner.
         return home_refusal(l, "home/solo", 0777, fmt::format("owner zyr-solo (uid {})", ids.solo));
       },
       {{"home/solo", 0777}},
       {}},
  };
  for (const PrivateGroupCase& c : cases) {
    SCOPED_TRACE(c.name);
    AgentBinary agent;
    agent.set_env("ZYR_LOG=off");
    Layout layout{agent, fs::canonical(agent.temp().path()), {}};
    layout.folder(".", 0755);
    layout.folder("home", 0755);
    // HOME is set before build, so cases that make home/solo without solo_home still point at it.
    agent.set_env("HOME=" + layout.at("home/solo"));
    c.build(layout, accounts);
    if (::testing::Test::HasFatalFailure()) return;
    const auto before = snapshot(layout.base, c.own);

    const auto run = [&](const std::vector<std::string>& args) {
      return agent.run_under(accounts.run_as(ids.solo, ids.solo_group), args);
    };
    // The job first: with an API key, a new job would be sent to the dashboard.
    const std::vector<std::vector<std::string>> commands = {
        {"jobs", "create", "-s", layout.at("source"), "-d", layout.at("destination"), "-n", "solo-job",
         "--schedule", "oneshot"},
        {"jobs", "list"},
        {"configure", "--api-key", "zyrpk_private-group-key"},
    };
    for (const auto& command : commands) {
      SCOPED_TRACE(fmt::format("{}", fmt::join(command, " ")));
      const testing::ProcessResult ran = run(command);
      // A refused case must refuse every command with the same text, the job and the key included.
      if (c.refusal) {
        EXPECT_EQ(ran.exit_status, 1);
        EXPECT_EQ(ran.err, "Error: \"" + c.refusal(layout, ids) + "\"\n");
      } else {
        EXPECT_EQ(ran.exit_status, 0) << ran.err;
        EXPECT_EQ(ran.err, "");
        // command[1] is "list" only for jobs list, which must show the job created just before.
        if (command[1] == "list") {
          EXPECT_NE(ran.out.find("solo-job"), std::string::npos) << ran.out;
        }
      }
    }
    if (!c.refusal) {
      // configure must have written the key into config.toml in the configuration folder, and the
      // database must exist in the data folder.
      const std::string config = (layout.base / agent_folders[0] / "config.toml").string();
      EXPECT_NE(zyr::testing::read_file(config).find("zyrpk_private-group-key"), std::string::npos);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(layout.base / agent_folders[1] / "agent.db")));
    }
    for (const auto& [folder, mode] : c.modes) EXPECT_EQ(mode_of(layout.base / folder), mode) << folder;
    EXPECT_EQ(snapshot(layout.base, c.own), before);
  }
}

}  // namespace
}  // namespace zyr::cli
