/*
 * Reads one group through NSS and sorts its members relative to one owner account. read_group
 * first looks up the group's own entry by gid, then runs primary_members, a locked walk over every
 * account that collects those whose primary group is that gid. members_towards works only on the
 * returned Group and does no lookups. The account walk's position is shared across the whole
 * process, so the mutex and the AccountWalk guard keep one walk at a time and close it on every
 * way out.
 */
#include "util/group_members.hpp"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "util/nss_buffer.hpp"

namespace zyr::accounts {
namespace {

// The account walk's position is one for the whole process.
std::mutex& account_walk_lock() {
  static std::mutex lock;
  return lock;
}

// Ends the account walk however the reading ends.
class AccountWalk final {
 public:
  AccountWalk() { ::setpwent(); }
  ~AccountWalk() { ::endpwent(); }
  AccountWalk(const AccountWalk&) = delete;
  AccountWalk& operator=(const AccountWalk&) = delete;
};

std::expected<std::vector<PrimaryMember>, int> primary_members(gid_t gid) {
  // The lock is taken before the walk opens, and destroyed after it, so setpwent and endpwent both
  // run while the lock is held.
  const std::lock_guard held(account_walk_lock());
  const AccountWalk walk;
  std::vector<PrimaryMember> found;
  std::vector<char> buffer = nss::first_buffer(_SC_GETPW_R_SIZE_MAX);
  while (true) {
    passwd entry{};
    passwd* next = nullptr;
    // with_room retries on EINTR and doubles the buffer on ERANGE, and the grown buffer is reused
    // for the entries that follow.
    const int rc =
        nss::with_room(buffer, [&] { return ::getpwent_r(&entry, buffer.data(), buffer.size(), &next); });
    // The end of the walk is ENOENT, or no entry without an error.
    if (rc == ENOENT || (rc == 0 && next == nullptr)) return found;
    if (rc != 0) return std::unexpected(rc);
    // next points into entry and buffer, so the name is copied out before the next lookup
    // overwrites them.
    if (next->pw_gid == gid) found.push_back(PrimaryMember{next->pw_name, next->pw_uid});
  }
}

}  // namespace

std::expected<Group, int> read_group(gid_t gid) {
  Group group;
  group.gid = gid;
  std::vector<char> buffer = nss::first_buffer(_SC_GETGR_R_SIZE_MAX);
  ::group entry{};
  ::group* found = nullptr;
  const int rc =
      nss::with_room(buffer, [&] { return ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found); });
  if (rc != 0) return std::unexpected(rc);
  // When the group has no entry, found is null with rc 0: the name stays absent and the list stays
  // empty, but the primary members are still collected.
  if (found != nullptr) {
    group.name = found->gr_name;
    for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member)
      group.listed.emplace_back(*member);
  }
  auto primary = primary_members(gid);
  if (!primary) return std::unexpected(primary.error());
  group.primary = std::move(*primary);
  return group;
}

Membership members_towards(const Group& group, uid_t owner, const std::optional<std::string>& owner_name) {
  Membership membership;
  const auto add_other = [&](const std::string& name) {
    // This linear search drops duplicates. For example, listed {"a","b","a"} and a primary account
    // "b" give others {"a","b"}.
    if (std::ranges::find(membership.others, name) == membership.others.end())
      membership.others.push_back(name);
  };
  for (const std::string& name : group.listed) {
    // Without owner_name, every listed name goes to others, even one that belongs to the owner.
    if (owner_name && name == *owner_name) {
      membership.owner_is_member = true;
    } else {
      add_other(name);
    }
  }
  for (const PrimaryMember& account : group.primary) {
    if (account.uid == owner) {
      membership.owner_is_member = true;
    } else {
      add_other(account.name);
    }
  }
  return membership;
}

}  // namespace zyr::accounts
