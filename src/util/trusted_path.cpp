#include "util/trusted_path.hpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/group_members.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/paths.hpp"

namespace zyr::files {
namespace {

using Kind = TrustError::Kind;
using Place = TrustError::Place;

constexpr mode_t kGroupOtherWrite = S_IWGRP | S_IWOTH;
constexpr mode_t kGroupOtherAll = S_IRWXG | S_IRWXO;

// The kernel's own bound on links in one path (MAXSYMLINKS).
constexpr int kMaxLinks = 40;

// No path there, nor can one be: a component above is not a folder. The
// caller's own use of the path reports that.
bool nothing_there(int os_errno) {
  return os_errno == ENOENT || os_errno == ENOTDIR;
}

bool trusted_owner(uid_t owner) {
  return owner == 0 || owner == ::geteuid();
}

bool is_sticky(const struct stat& info) {
  return (info.st_mode & S_ISVTX) != 0;
}

std::unexpected<TrustError> refused(Kind kind, const std::string& path, const std::string& at, Place place,
                                    const struct stat& info) {
  return std::unexpected(TrustError{kind, path, at, place, {}, info.st_uid, info.st_mode & 07777, 0});
}

std::unexpected<TrustError> os_failure(Kind kind, const std::string& path, const std::string& at,
                                       int os_errno) {
  return std::unexpected(TrustError{kind, path, at, Place::Itself, {}, 0, 0, os_errno});
}

std::unexpected<TrustError> os_failure(const std::string& path, const std::string& at, int os_errno) {
  return os_failure(Kind::Os, path, at, os_errno);
}

// Refused unless no one but the owner of `at` may write it: others may not,
// and its group may only when the group has exactly one member, that owner
// (Debian's OpenSSH rule; a group of no member is refused, as a set-group-id
// program may still act with it).
std::expected<void, TrustError> only_owner_may_write(const std::string& path, const std::string& at,
                                                     Place place, const struct stat& info) {
  if ((info.st_mode & S_IWOTH) != 0) return refused(Kind::OthersMayWrite, path, at, place, info);
  if ((info.st_mode & S_IWGRP) == 0) return {};
  auto group = accounts::read_group(info.st_gid);
  if (!group) return os_failure(path, at, group.error());
  accounts::Membership membership =
      accounts::members_towards(*group, info.st_uid, paths::user_name(info.st_uid));
  if (membership.private_to_owner()) return {};
  TrustError error{Kind::GroupMayWrite, path, at, place, {}, info.st_uid, info.st_mode & 07777, 0};
  error.group = info.st_gid;
  error.group_name = std::move(group->name);
  error.group_others = std::move(membership.others);
  return std::unexpected(std::move(error));
}

std::string owner_text(uid_t owner) {
  if (const auto name = paths::user_name(owner)) return fmt::format("{} (uid {})", *name, owner);
  return fmt::format("uid {}", owner);
}

// The names of `text` in order; empty names and "." change nothing and are
// dropped, ".." is kept: it is resolved against the folder reached, as the
// kernel does, not against the text.
void prepend_names(std::deque<std::string>& names, std::string_view text) {
  std::vector<std::string> found;
  while (!text.empty()) {
    const std::size_t end = text.find('/');
    const std::string_view name = text.substr(0, end);
    if (!name.empty() && name != ".") found.emplace_back(name);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  names.insert(names.begin(), found.begin(), found.end());
}

std::expected<std::string, int> read_link(int folder, const std::string& name) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
  if (length < 0) return std::unexpected(errno);
  if (static_cast<std::size_t>(length) == target.size()) return std::unexpected(ENAMETOOLONG);
  target.resize(static_cast<std::size_t>(length));
  return target;
}

// How often a name the walk is about to make may be taken by someone else
// first (mkdirat's EEXIST) before the walk gives up: each time, what took it
// is judged afresh, so a name flipped back and forth ends in a refusal, not
// in a loop.
constexpr int kMaxContested = 8;

// Where a walk ended: the last name of the path, looked up in the last folder
// reached. The folders' paths are their paths without links, for the texts.
struct Reached {
  std::vector<CheckedFolder> folders;  // from "/" down to the one that holds `name`
  std::string name;                    // empty when the path ends at `folders.back()` itself
  std::optional<struct stat> entry;    // `name` as it is there (not followed); absent when missing
  bool through_link = false;           // `name` comes from a link's target
  bool at_end = true;                  // `name` is the path's last; else the walk stopped at it, missing
};

// A folder on the way to `path`: this user's or root's, and writable by no one
// else unless it is sticky.
std::expected<void, TrustError> check_on_the_way(const std::string& path, const CheckedFolder& folder,
                                                 const struct stat& info) {
  if (!trusted_owner(info.st_uid)) return refused(Kind::OtherOwner, path, folder.path, Place::Above, info);
  if (is_sticky(info)) return {};
  return only_owner_may_write(path, folder.path, Place::Above, info);
}

std::unexpected<TrustError> changed(const std::string& path, const std::string& at) {
  return std::unexpected(TrustError{Kind::Changed, path, at, Place::Itself, {}, 0, 0, 0});
}

// What an open of a name just looked up, or just made, says when the entry
// went or became something else in between.
bool changed_meanwhile(int os_errno) {
  return nothing_there(os_errno) || os_errno == ELOOP;
}

std::expected<void, TrustError> flush_folder(const std::string& path, const CheckedFolder& folder) {
  if (auto flushed = sync_folder_at(folder.fd.get(), "."); !flushed)
    return os_failure(Kind::Create, path, folder.path, flushed.error().os_errno);
  return {};
}

// Makes `name` in `folder` (0700, the umask applies) and flushes `folder`;
// false when something took the name first, which the caller then judges.
std::expected<bool, TrustError> make_folder(const std::string& path, const CheckedFolder& folder,
                                            const std::string& name) {
  while (::mkdirat(folder.fd.get(), name.c_str(), 0700) != 0) {
    if (errno == EINTR) continue;
    if (errno == EEXIST) return false;
    return os_failure(Kind::Create, path, folder.path, errno);
  }
  if (auto flushed = flush_folder(path, folder); !flushed) return std::unexpected(std::move(flushed.error()));
  return true;
}

// The folder `name` in `holder`, opened without following a link, and what it
// is. Gone or changed since it was looked up or made: ENOENT, ENOTDIR or ELOOP.
std::expected<std::pair<UniqueFd, struct stat>, int> open_folder(const CheckedFolder& holder,
                                                                 const std::string& name) {
  auto opened = open_file_at(holder.fd.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!opened) return std::unexpected(opened.error().os_errno);
  auto info = stat_fd(opened->get());
  if (!info) return std::unexpected(info.error().os_errno);
  return std::pair(std::move(*opened), *info);
}

// The folder `name` (at `at`) in `holder`, opened and judged as a folder on
// the way to `path`; one gone or changed since it was looked up is a refusal.
std::expected<CheckedFolder, TrustError> enter_folder(const std::string& path, const CheckedFolder& holder,
                                                      const std::string& name, const std::string& at) {
  auto opened = open_folder(holder, name);
  if (!opened) {
    if (changed_meanwhile(opened.error())) return changed(path, at);
    return os_failure(path, at, opened.error());
  }
  CheckedFolder folder{std::move(opened->first), at};
  if (auto checked = check_on_the_way(path, folder, opened->second); !checked)
    return std::unexpected(std::move(checked.error()));
  return folder;
}

// Walks `path` from "/" (a relative one from the working folder), checking each
// folder on the way and each link, up to its last name, which the caller
// judges. With `Missing::Create`, a missing folder on the way is made.
// A link at the last name is followed with Links::Follow; with Links::Refuse it
// is the entry the walk ends at (after the check of a link in a sticky folder).
std::expected<Reached, TrustError> walk(const std::string& path, Missing missing, Links last_link) {
  std::deque<std::string> names;
  prepend_names(names, path);
  if (!path.starts_with('/')) {
    std::error_code ec;
    const std::string working = std::filesystem::current_path(ec).string();
    if (ec) return os_failure(path, ".", ec.value());
    prepend_names(names, working);
  }
  Reached reached;
  const auto start_at_root = [&]() -> std::expected<void, TrustError> {
    reached.folders.clear();
    auto root = open_file_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
    if (!root) return os_failure(path, "/", root.error().os_errno);
    reached.folders.push_back(CheckedFolder{std::move(*root), "/"});
    auto info = stat_fd(reached.folders.back().fd.get());
    if (!info) return os_failure(path, "/", info.error().os_errno);
    return check_on_the_way(path, reached.folders.back(), *info);
  };
  if (auto started = start_at_root(); !started) return std::unexpected(std::move(started.error()));
  int links = 0;
  int contested = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    const bool last = names.empty();
    if (name == "..") {
      // Already checked on the way down.
      if (reached.folders.size() > 1) reached.folders.pop_back();
      continue;
    }
    const CheckedFolder& holder = reached.folders.back();
    const std::string at = joined_path(holder.path, name);
    struct stat entry {};
    if (::fstatat(holder.fd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return os_failure(path, at, errno);
      if (last || missing == Missing::Leave) {
        reached.name = name;
        reached.at_end = last;
        return reached;
      }
      auto made = make_folder(path, holder, name);
      if (!made) return std::unexpected(std::move(made.error()));
      if (!*made) {
        // Taken first by someone else: judged as found, a bounded number of times.
        if (++contested > kMaxContested) return changed(path, at);
        names.push_front(name);
        continue;
      }
      // Ours, in a folder no one else may change: only root or this user can
      // have removed or replaced it since.
      auto entered = enter_folder(path, holder, name, at);
      if (!entered) return std::unexpected(std::move(entered.error()));
      reached.folders.push_back(std::move(*entered));
      continue;
    }
    if (S_ISLNK(entry.st_mode)) {
      auto holder_info = stat_fd(holder.fd.get());
      if (!holder_info) return os_failure(path, holder.path, holder_info.error().os_errno);
      if (is_sticky(*holder_info) && !trusted_owner(entry.st_uid)) {
        const Place place = last && !reached.through_link ? Place::Itself : Place::Above;
        TrustError error{
            Kind::ForeignLink, path, at, place, holder.path, entry.st_uid, holder_info->st_mode & 07777, 0};
        return std::unexpected(std::move(error));
      }
      if (last && last_link == Links::Refuse) {
        reached.name = name;
        reached.entry = entry;
        return reached;
      }
      if (++links > kMaxLinks) return os_failure(path, at, ELOOP);
      auto target = read_link(holder.fd.get(), name);
      if (!target) return os_failure(path, at, target.error());
      if (last) reached.through_link = true;
      prepend_names(names, *target);
      if (target->starts_with('/')) {
        if (auto restarted = start_at_root(); !restarted)
          return std::unexpected(std::move(restarted.error()));
      }
      continue;
    }
    if (last) {
      reached.name = name;
      reached.entry = entry;
      return reached;
    }
    if (!S_ISDIR(entry.st_mode)) {
      if (missing == Missing::Create) return os_failure(Kind::Create, path, at, ENOTDIR);
      reached.name = name;
      reached.at_end = false;
      return reached;
    }
    // Judged as it is once opened, whatever the look-up above saw.
    auto entered = enter_folder(path, holder, name, at);
    if (!entered) return std::unexpected(std::move(entered.error()));
    reached.folders.push_back(std::move(*entered));
  }
  return reached;
}

// The new mode of a path of this user's that `closing` applies to, or absent
// when it keeps its mode; the line that says so.
std::optional<mode_t> closed_mode(mode_t mode, Closing closing) {
  const mode_t taken = closing == Closing::All        ? kGroupOtherAll
                       : closing == Closing::Writable ? kGroupOtherWrite
                                                      : 0;
  if ((mode & taken) == 0) return std::nullopt;
  return mode & S_IRWXU;
}

void log_closed(std::string_view target, const std::string& path, mode_t old_mode, mode_t new_mode) {
  if ((old_mode & kGroupOtherWrite) != 0) {
    log::warn(target, "{} could be written by group or others (mode {:04o}); closed to {:04o}", path,
              old_mode & 07777, new_mode);
  } else {
    log::info(target, "{} could be read by group or others (mode {:04o}); closed to {:04o}", path,
              old_mode & 07777, new_mode);
  }
}

// The owner and mode rules shared by folders and files; `close` changes the
// mode of a path of this user's.
template <typename Close>
std::expected<void, TrustError> apply_rules(const std::string& path, const struct stat& info, Closing closing,
                                            std::string_view log_target, Close close) {
  if (!trusted_owner(info.st_uid)) return refused(Kind::OtherOwner, path, path, Place::Itself, info);
  const auto wanted = closed_mode(info.st_mode, closing);
  if (!wanted) return {};
  if (info.st_uid != ::geteuid()) {
    // Root's, and this user is not root: only writing by others matters here.
    return only_owner_may_write(path, path, Place::Itself, info);
  }
  while (close(*wanted) != 0) {
    if (errno != EINTR) return os_failure(path, path, errno);
  }
  log_closed(log_target, path, info.st_mode, *wanted);
  return {};
}

std::string group_text(const TrustError& error) {
  const std::string group = error.group_name ? fmt::format("{} (gid {})", *error.group_name, error.group)
                                             : fmt::format("gid {}", error.group);
  if (error.group_others.empty()) return fmt::format("group {}, which has no member", group);
  return fmt::format("group {}, which has other members: {}", group, fmt::join(error.group_others, ", "));
}

std::string subject_text(const TrustError& error) {
  switch (error.place) {
    case Place::Itself:
      return "it";
    case Place::Above:
      return fmt::format("the folder {} above it", error.at);
    case Place::LinkTarget:
      return fmt::format("the folder {} it links to", error.at);
  }
  return {};
}

// The agent's file `name` in `folder` (AT_FDCWD: a path), judged before
// anything changes: a link is refused (Links::Refuse) or followed, another
// user's file refused. Its metadata when there is something to close; absent
// when nothing is there, or what is there is no regular file, which is left
// to the caller's reader to refuse.
std::expected<std::optional<struct stat>, TrustError> judge_file(int folder, const std::string& name,
                                                                 const std::string& path, Links links) {
  struct stat info {};
  if (links == Links::Follow) {
    // A link is followed only when this user or root made it: another
    // user's, left in a folder they could write, names what they chose.
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode) &&
        !trusted_owner(info.st_uid)) {
      return refused(Kind::OtherOwner, path, path, Place::Itself, info);
    }
  }
  if (::fstatat(folder, name.c_str(), &info, links == Links::Refuse ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
    if (nothing_there(errno)) return std::nullopt;
    return os_failure(path, path, errno);
  }
  if (S_ISLNK(info.st_mode)) return refused(Kind::Link, path, path, Place::Itself, info);
  if (!trusted_owner(info.st_uid)) return refused(Kind::OtherOwner, path, path, Place::Itself, info);
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  return info;
}

// Closes a file judge_file passed per `closing`, by name and without following
// a link, so no descriptor is opened and closed on it (that would drop the
// locks this process holds on it).
std::expected<void, TrustError> close_file(int folder, const std::string& name, const std::string& path,
                                           const struct stat& info, Closing closing, Links links,
                                           std::string_view log_target) {
  const int flags = links == Links::Refuse ? AT_SYMLINK_NOFOLLOW : 0;
  // Judged while the folder may still have been open to others, who could
  // have put something else at the name since; now that it is closed to
  // them, the name holds what it holds.
  struct stat now {};
  if (::fstatat(folder, name.c_str(), &now, flags) != 0) {
    if (nothing_there(errno)) return changed(path, path);
    return os_failure(path, path, errno);
  }
  if (!same_file(now, info)) return changed(path, path);
  return apply_rules(path, info, closing, log_target,
                     [&](mode_t mode) { return ::fchmodat(folder, name.c_str(), mode, flags); });
}

// judge_file, then close_file for a file it passed.
std::expected<void, TrustError> judge_and_close(int folder, const std::string& name, const std::string& path,
                                                Closing closing, Links links, std::string_view log_target) {
  auto judged = judge_file(folder, name, path, links);
  if (!judged) return std::unexpected(std::move(judged.error()));
  if (!*judged) return {};
  return close_file(folder, name, path, **judged, closing, links, log_target);
}

// What a walk to an agent's folder ended at.
enum class Found {
  Held,       // the folder, open
  Nothing,    // nothing there (Missing::Leave), or no folder
  Contested,  // a name taken, gone or changed between two steps: walk again
};

struct Last {
  Found found = Found::Nothing;
  UniqueFd fd;  // O_PATH
  struct stat info {};
  std::string at;  // its path without links, for the texts
};

// Opens the folder a walk to `folder` ended at, making it first when it is
// missing with Missing::Create.
std::expected<Last, TrustError> hold_last(const std::string& folder, Reached& reached, Missing missing) {
  Last last;
  if (reached.name.empty()) {
    // A path that ends in ".." names a folder the walk has checked already.
    CheckedFolder& checked = reached.folders.back();
    auto info = stat_fd(checked.fd.get());
    if (!info) return os_failure(folder, checked.path, info.error().os_errno);
    last.at = checked.path;
    last.fd = std::move(checked.fd);
    last.info = *info;
    last.found = Found::Held;
    return last;
  }
  const CheckedFolder& holder = reached.folders.back();
  last.at = joined_path(holder.path, reached.name);
  bool made = false;
  if (!reached.entry) {
    if (missing == Missing::Leave) return last;
    auto created = make_folder(folder, holder, reached.name);
    if (!created) return std::unexpected(std::move(created.error()));
    if (!*created) {
      last.found = Found::Contested;
      return last;
    }
    made = true;
  } else if (!S_ISDIR(reached.entry->st_mode)) {
    if (missing == Missing::Create) return os_failure(Kind::Create, folder, last.at, ENOTDIR);
    return last;
  }
  auto opened = open_folder(holder, reached.name);
  if (!opened) {
    if (!changed_meanwhile(opened.error())) return os_failure(folder, last.at, opened.error());
    // Ours, just made in a folder no one else may change: only root or this
    // user can have removed or replaced it since.
    if (made) return changed(folder, last.at);
    last.found = Found::Contested;
    return last;
  }
  last.fd = std::move(opened->first);
  last.info = opened->second;
  last.found = Found::Held;
  return last;
}

}  // namespace

std::string TrustError::display() const {
  switch (kind) {
    case Kind::OtherOwner:
      return fmt::format("Refusing to use {}: {} belongs to another user, {}", path, subject_text(*this),
                         owner_text(owner));
    case Kind::OthersMayWrite:
    case Kind::GroupMayWrite:
      return fmt::format(
          "Refusing to use {}: other users may write to {} (mode {:04o}, owner {}{}); take their write "
          "permission away (chmod go-w {}){}",
          path, subject_text(*this), mode, owner_text(owner),
          kind == Kind::GroupMayWrite ? ", " + group_text(*this) : std::string(), at,
          place == Place::Above ? fmt::format(" or make it sticky (chmod +t {})", at) : std::string());
    case Kind::ForeignLink:
      return fmt::format(
          "Refusing to use {}: {} a symbolic link of another user, {}, in the sticky folder {} (mode "
          "{:04o}); remove the link or use another folder",
          path, place == Place::Itself ? std::string("it is") : fmt::format("{} on its way is", at),
          owner_text(owner), holder, mode);
    case Kind::Link:
      return fmt::format("Refusing to use {}: it is a symbolic link", path);
    case Kind::Os:
      return fmt::format("Cannot check {}: {}", at, os_error_text(os_errno));
    case Kind::Create:
      return fmt::format("Failed to create folder {}: {}", path, os_error_text(os_errno));
    case Kind::Changed:
      return fmt::format("Refusing to use {}: {} was replaced or removed while it was checked", path, at);
  }
  return {};
}

std::expected<void, TrustError> check_folders_above(const std::string& path) {
  auto reached = walk(path, Missing::Leave, Links::Follow);
  if (!reached) return std::unexpected(std::move(reached.error()));
  return {};
}

std::expected<std::optional<CheckedFolder>, TrustError> secure_own_folder(const std::string& folder,
                                                                          Closing closing,
                                                                          std::string_view log_target,
                                                                          Missing missing,
                                                                          std::span<const OwnFile> files) {
  for (int contested = 0;; ++contested) {
    auto reached = walk(folder, missing, Links::Follow);
    if (!reached) return std::unexpected(std::move(reached.error()));
    auto last = hold_last(folder, *reached, missing);
    if (!last) return std::unexpected(std::move(last.error()));
    if (last->found == Found::Nothing) return std::nullopt;
    if (last->found == Found::Contested) {
      if (contested < kMaxContested) continue;
      return changed(folder, last->at);
    }
    // Not the agent's to change: a folder a link names, or one on the way
    // that a path ending in ".." names again.
    const bool own = !reached->through_link && !reached->name.empty();
    const struct stat& info = last->info;
    // Everything is judged before anything changes.
    if (!trusted_owner(info.st_uid)) {
      return own ? refused(Kind::OtherOwner, folder, folder, Place::Itself, info)
                 : refused(Kind::OtherOwner, folder, last->at, Place::LinkTarget, info);
    }
    if (!own) {
      if (auto only = only_owner_may_write(folder, last->at, Place::LinkTarget, info); !only)
        return std::unexpected(std::move(only.error()));
    }
    struct Judged {
      const OwnFile* file;
      std::string path;
      struct stat info;
    };
    std::vector<Judged> found;
    for (const OwnFile& file : files) {
      std::string path = (std::filesystem::path(folder) / file.name).string();
      auto judged = judge_file(last->fd.get(), file.name, path, file.links);
      if (!judged) return std::unexpected(std::move(judged.error()));
      if (*judged) found.push_back({&file, std::move(path), **judged});
    }
    if (own) {
      // Changed through the folder checked here: a descriptor that can change
      // modes is opened on it, never on its name again.
      const int held = last->fd.get();
      auto closed = apply_rules(folder, info, closing, log_target, [&](mode_t mode) {
        auto readable = open_file_at(held, ".", O_RDONLY | O_DIRECTORY);
        if (!readable) {
          errno = readable.error().os_errno;
          return -1;
        }
        return ::fchmod(readable->get(), mode);
      });
      if (!closed) return std::unexpected(std::move(closed.error()));
    }
    for (const Judged& judged : found) {
      const OwnFile& file = *judged.file;
      if (auto closed = close_file(last->fd.get(), file.name, judged.path, judged.info, file.closing,
                                   file.links, log_target);
          !closed)
        return std::unexpected(std::move(closed.error()));
    }
    return CheckedFolder{std::move(last->fd), folder};
  }
}

std::expected<std::optional<FilePlace>, TrustError> secure_file_place(const std::string& path,
                                                                      Closing closing, Links links,
                                                                      std::string_view log_target,
                                                                      Missing missing) {
  auto reached = walk(path, missing, links);
  if (!reached) return std::unexpected(std::move(reached.error()));
  if (!reached->at_end) return std::nullopt;
  if (reached->name.empty()) return os_failure(path, path, EISDIR);
  CheckedFolder folder = std::move(reached->folders.back());
  std::string name = std::move(reached->name);
  auto judged = judge_file(folder.fd.get(), name, path, links);
  if (!judged) return std::unexpected(std::move(judged.error()));
  if (*judged) {
    if (auto closed = close_file(folder.fd.get(), name, path, **judged, closing, links, log_target); !closed)
      return std::unexpected(std::move(closed.error()));
  }
  // The path as given names the folder in texts, unless a link led elsewhere.
  if (const std::string given = parent_folder(path); !reached->through_link && !given.empty())
    folder.path = given;
  return FilePlace{std::move(folder), std::move(name)};
}

std::expected<void, TrustError> secure_own_file(const std::string& path, Closing closing, Links links,
                                                std::string_view log_target) {
  return judge_and_close(AT_FDCWD, path, path, closing, links, log_target);
}

std::expected<void, TrustError> secure_own_file_in(const CheckedFolder& folder, const std::string& name,
                                                   Closing closing, Links links,
                                                   std::string_view log_target) {
  return judge_and_close(folder.fd.get(), name, joined_path(folder.path, name), closing, links, log_target);
}

std::expected<std::expected<UniqueFd, OsError>, TrustError> open_own_file_in(const CheckedFolder& folder,
                                                                             const std::string& name,
                                                                             const std::string& path) {
  auto opened = open_to_read_at(folder.fd.get(), name, Links::Refuse);
  if (!opened) {
    if (opened.error().os_errno == ELOOP) return refused(Kind::Link, path, path, Place::Itself, {});
    return opened;
  }
  const auto info = stat_fd(opened->get());
  if (!info) return os_failure(path, path, info.error().os_errno);
  if (!trusted_owner(info->st_uid)) return refused(Kind::OtherOwner, path, path, Place::Itself, *info);
  return opened;
}

}  // namespace zyr::files
