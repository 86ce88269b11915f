#pragma once
// Who is in a group, as the system's account databases (NSS) tell it: what it
// takes to judge a folder that its group may write, the way Debian's OpenSSH
// judges one. A process gets a group from its account's primary group or from
// the group's member list, so those two name everyone who may act with the
// group's permissions.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zyr::accounts {

// An account whose primary group is the group.
struct PrimaryMember {
  std::string name;
  uid_t uid = 0;
};

// A group as the databases give it.
struct Group {
  gid_t gid = 0;
  std::optional<std::string> name;     // absent when the group database has no entry for it
  std::vector<std::string> listed;     // its member list (gr_mem), in the database's order
  std::vector<PrimaryMember> primary;  // the accounts whose primary group it is, in the database's order
};

// The group's members told apart from one account, the owner of what is judged.
struct Membership {
  bool owner_is_member = false;  // the owner's primary group, or the owner named in the list
  // Everyone else, each once: the listed names, then the accounts whose
  // primary group it is, in that order.
  std::vector<std::string> others;

  // True when the group has exactly one member, the owner: no one but the
  // owner gets its permissions.
  bool private_to_owner() const { return owner_is_member && others.empty(); }
};

// Reads group `gid` through NSS: its entry (getgrgid_r) and the accounts
// whose primary group it is, by a walk of every account (getpwent_r). A group
// with no entry is read as one with an empty list. Fails with the errno of the
// lookup that failed. The walk holds a lock of this unit: safe from any thread
// as long as nothing else in the process walks the accounts (setpwent,
// getpwent). Blocking: NSS may ask a directory service.
[[nodiscard]] std::expected<Group, int> read_group(gid_t gid);

// The members of `group` as they stand towards `owner`, whose login name is
// `owner_name` (absent when it has none): a listed name is the owner's when
// it is `owner_name`, an account is the owner's when its uid is `owner`.
Membership members_towards(const Group& group, uid_t owner, const std::optional<std::string>& owner_name);

}  // namespace zyr::accounts
