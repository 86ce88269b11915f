/*
 * Builds account databases of the test's own. make reads the real passwd and group files, picks a
 * block of seven ids neither names, appends the test's accounts and groups to copies in a
 * temporary folder, and probes with run that a namespace can be made. run, in a forked child, and
 * run_as, as an unshare and setpriv command line, each bind the copies over /etc/passwd and
 * /etc/group in a private mount namespace.
 */
#include "support/private_accounts.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ranges>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "support/as_user.hpp"

namespace zyr::testing {
namespace {

constexpr const char* kPasswd = "/etc/passwd";
constexpr const char* kGroup = "/etc/group";
constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kSetpriv = "/usr/bin/setpriv";
// How many ids the accounts take, from the first free one at or above kFirstId.
constexpr unsigned kIds = 7;
constexpr unsigned kFirstId = 47000;

// Every id the file names in its numeric fields `fields` (0-based).
void add_ids(std::set<unsigned>& used, const std::string& content, std::initializer_list<int> fields) {
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> parts;
    std::istringstream split(line);
    for (std::string part; std::getline(split, part, ':');) parts.push_back(part);
    for (const int field : fields) {
      if (static_cast<std::size_t>(field) >= parts.size()) continue;
      const std::string& text = parts[static_cast<std::size_t>(field)];
      unsigned id = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
      if (error == std::errc() && end == text.data() + text.size()) used.insert(id);
    }
  }
}

bool executable(const char* path) {
  return ::access(path, X_OK) == 0;
}

}  // namespace

std::expected<PrivateAccounts, std::string> PrivateAccounts::make() {
  if (!running_as_root()) return std::unexpected("accounts of the test's own need root");
  if (!executable(kUnshare) || !executable(kSetpriv))
    return std::unexpected(fmt::format("{} and {} are needed", kUnshare, kSetpriv));
  std::string passwd = read_file(kPasswd);
  std::string group = read_file(kGroup);
  std::set<unsigned> used;
  add_ids(used, passwd, {2, 3});
  add_ids(used, group, {2});
  unsigned base = kFirstId;
  // The first base whose whole block is free: if only 47003 is taken, bases 47000 to 47003 each
  // hit it and base becomes 47004, giving ids 47004 to 47010.
  while (std::ranges::any_of(std::views::iota(base, base + kIds),
                             [&](unsigned id) { return used.contains(id); }))
    ++base;
  PrivateAccounts accounts;
  TestAccounts& ids = accounts.ids_;
  ids.solo = base;
  ids.solo_group = base;
  ids.mate = base + 1;
  ids.crew = base + 2;
  ids.team = base + 3;
  ids.empty = base + 4;
  ids.roots = base + 5;
  // Free in both files and named by none of the lines added below, so no group and no primary
  // member has it.
  ids.nameless = base + 6;
  // Without this the first added line would join the file's last one.
  if (!passwd.empty() && !passwd.ends_with('\n')) passwd += '\n';
  if (!group.empty() && !group.ends_with('\n')) group += '\n';
  passwd += fmt::format("zyr-solo:x:{}:{}::/nonexistent:/usr/sbin/nologin\n", ids.solo, ids.solo_group);
  passwd += fmt::format("zyr-mate:x:{}:{}::/nonexistent:/usr/sbin/nologin\n", ids.mate, ids.crew);
  group += fmt::format("zyr-solo:x:{}:\n", ids.solo_group);
  group += fmt::format("zyr-crew:x:{}:zyr-solo\n", ids.crew);
  group += fmt::format("zyr-team:x:{}:zyr-solo,zyr-mate\n", ids.team);
  group += fmt::format("zyr-empty:x:{}:\n", ids.empty);
  group += fmt::format("zyr-roots:x:{}:root\n", ids.roots);
  accounts.dir_ = std::make_unique<TempDir>();
  ::chmod(accounts.dir_->path().c_str(), 0755);
  write_file(*accounts.dir_ / "passwd", passwd);
  write_file(*accounts.dir_ / "group", group);
  // A body that does nothing returns 0, so any other status means the namespace or a bind mount
  // failed.
  if (accounts.run([] { return 0; }) != 0) return std::unexpected("no mount namespace can be made here");
  return accounts;
}

std::vector<std::string> PrivateAccounts::run_as(uid_t uid, gid_t gid) const {
  // The shell mounts while still root, before setpriv drops to uid/gid, and --init-groups then
  // reads the group copy. "sh" is $0, the copies are $1 and $2, and shift 2 leaves "$@" for the
  // program the caller appends.
  return {kUnshare,
          "--mount",
          "--propagation",
          "private",
          "/bin/sh",
          "-c",
          fmt::format("mount --bind \"$1\" {} && mount --bind \"$2\" {} && umask 002 && shift 2 && exec {} "
                      "--reuid={} --regid={} --init-groups \"$@\"",
                      kPasswd, kGroup, kSetpriv, uid, gid),
          "sh",
          (*dir_ / "passwd").string(),
          (*dir_ / "group").string()};
}

int PrivateAccounts::run(const std::function<int()>& body) const {
  const std::string passwd = (*dir_ / "passwd").string();
  const std::string group = (*dir_ / "group").string();
  return run_in_child(
      [&] {
        // / is made recursively private first so the bind mounts do not reach the host's
        // namespace; && stops at the first failing step.
        return ::unshare(CLONE_NEWNS) == 0 &&
               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount(passwd.c_str(), kPasswd, nullptr, MS_BIND, nullptr) == 0 &&
               ::mount(group.c_str(), kGroup, nullptr, MS_BIND, nullptr) == 0;
      },
      body);
}

}  // namespace zyr::testing
