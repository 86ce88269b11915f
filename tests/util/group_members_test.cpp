// Who is in a group: the rule on the databases' data, and the reading of the
// data through NSS from account databases of the test's own.

#include "util/group_members.hpp"

#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/private_accounts.hpp"

namespace zyr::accounts {
namespace {

using zyr::testing::PrivateAccounts;

// Primary members with this uid count as the owner, whatever their name.
constexpr uid_t kOwner = 1000;

TEST(GroupMembers, TheOwnerAndTheOthersAreToldApart) {
  // A Group is built as {gid, name, listed names, primary members as {name, uid}}.
  struct Case {
    std::string name;
    Group group;
    std::optional<std::string> owner_name;
    bool owner_is_member;
    std::vector<std::string> others;
    bool private_to_owner;
  };
  // In every case private_to_owner is owner_is_member with no others. The owner is found by uid
  // among primary members ("alias") and by name in the list, so with no owner name "alice" in the
  // list is another member. Others keep the list's order, then the primary members', each name
  // once and the owner left out.
  const std::vector<Case> cases = {
      {"private group by the primary group", {50, "alice", {}, {{"alice", kOwner}}}, "alice", true, {}, true},
      {"private group by the list", {50, "alice", {"alice"}, {}}, "alice", true, {}, true},
      {"private group by both", {50, "alice", {"alice"}, {{"alice", kOwner}}}, "alice", true, {}, true},
      {"another name of the owner's uid", {50, "ops", {}, {{"alias", kOwner}}}, "alice", true, {}, true},
      {"no entry, the owner's primary group",
       {50, std::nullopt, {}, {{"alice", kOwner}}},
       "alice",
       true,
       {},
       true},
      {"another account's primary group",
       {50, "staff", {"alice"}, {{"bob", 1001}}},
       "alice",
       true,
       {"bob"},
       false},
      {"others in the list",
       {50, "staff", {"bob", "alice", "carol"}, {}},
       "alice",
       true,
       {"bob", "carol"},
       false},
      {"each other member once, the list first",
       {50, "staff", {"carol", "bob"}, {{"bob", 1001}, {"dave", 1003}, {"alice", kOwner}}},
       "alice",
       true,
       {"carol", "bob", "dave"},
       false},
      {"no member", {50, "staff", {}, {}}, "alice", false, {}, false},
      {"no entry", {50, std::nullopt, {}, {}}, "alice", false, {}, false},
      {"others only", {50, "staff", {"bob"}, {}}, "alice", false, {"bob"}, false},
      {"an owner without a name is never listed",
       {50, "staff", {"alice"}, {}},
       std::nullopt,
       false,
       {"alice"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Membership membership = members_towards(c.group, kOwner, c.owner_name);
    EXPECT_EQ(membership.owner_is_member, c.owner_is_member);
    EXPECT_EQ(membership.others, c.others);
    EXPECT_EQ(membership.private_to_owner(), c.private_to_owner);
  }
}

using Accounts = std::vector<std::pair<std::string, uid_t>>;

// Turns each PrimaryMember into a name and uid pair, so whole vectors compare with ==.
Accounts accounts_of(const std::vector<PrimaryMember>& primary) {
  Accounts found;
  for (const PrimaryMember& account : primary) found.emplace_back(account.name, account.uid);
  return found;
}

TEST(GroupMembers, GroupsAreReadThroughTheAccountDatabases) {
  auto accounts = PrivateAccounts::make();
  // Skips with make's reason, such as no root or no mount namespace.
  if (!accounts) GTEST_SKIP() << accounts.error();
  const zyr::testing::TestAccounts ids = accounts->ids();
  struct Case {
    gid_t gid;
    std::optional<std::string> name;
    std::vector<std::string> listed;
    Accounts primary;
  };
  // Each row matches what make appended; nameless has no group line, so it reads as a group with
  // no name and no members.
  const std::vector<Case> cases = {
      {ids.solo_group, "zyr-solo", {}, {{"zyr-solo", ids.solo}}},
      {ids.crew, "zyr-crew", {"zyr-solo"}, {{"zyr-mate", ids.mate}}},
      {ids.team, "zyr-team", {"zyr-solo", "zyr-mate"}, {}},
      {ids.empty, "zyr-empty", {}, {}},
      {ids.nameless, std::nullopt, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gid);
    // read_group runs in run's child, the only place where the copies are the account databases.
    // The body's 0, 1 or 2 becomes the child's exit status, and run's 125 or -1 fail the same
    // check.
    const int status = accounts->run([&] {
      const auto group = read_group(c.gid);
      if (!group) return 2;
      return group->gid == c.gid && group->name == c.name && group->listed == c.listed &&
                     accounts_of(group->primary) == c.primary
                 ? 0
                 : 1;
    });
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
}  // namespace zyr::accounts
