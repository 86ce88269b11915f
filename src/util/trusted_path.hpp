#pragma once
// Whether a local path may be trusted with the agent's settings and records:
// the checks OpenSSH's StrictModes makes of a user's files, without breaking an
// install made under a loose umask.
//
// A path is walked as given, component by component, the way the kernel
// resolves it: each symbolic link on the way is read and its target walked the
// same way (40 links at most). Every folder on the way, the folder that holds
// a link and each link's target included, must belong to this process's user
// or to root and be writable by no one else, unless it is sticky (like /tmp),
// where others cannot rename or remove what this user keeps; a link in a
// sticky folder that another user owns is refused, as that user may point it
// anywhere. A folder its group may write is writable by no one else when the
// group has exactly one member and that member is the folder's owner (a user
// private group, as Debian's OpenSSH accepts it): no other account has the
// group as its primary group and its member list names no one else. A group
// of no member is refused. Folders on the way are never changed.
//
// The agent's own folders and files are refused when another user owns them;
// one of this user's own that group or others may use is closed to them (a
// line names it), so an install made under umask 002 keeps working. Only what
// was reached without a link is closed, through a descriptor, so that a name
// changed meanwhile cannot redirect the change; a folder a link names is
// refused when others may write it, and otherwise left as it is.
//
// The groups are read through NSS (util/group_members.hpp): a walk may block
// on a directory service.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/file_io.hpp"

namespace zyr::files {

// Why a path is not trusted.
struct TrustError {
  enum class Kind {
    OtherOwner,      // `at` belongs to `owner`, neither this user nor root
    OthersMayWrite,  // others may write `at` (mode `mode`, owner `owner`)
    GroupMayWrite,   // the group `group` may write `at`, and it has members besides `owner`
    ForeignLink,     // `at` is a link of `owner` in the sticky folder `holder` (mode `mode`)
    Link,            // `path` is a symbolic link where none is followed
    Os,              // examining `at` failed: `os_errno`
    Create,          // creating a folder of `path` failed: `os_errno`
  };
  // Where `at` lies on the way to `path`.
  enum class Place {
    Itself,      // `at` is `path`
    Above,       // a folder on the way to `path`
    LinkTarget,  // the folder that `path`, a link, names
  };
  Kind kind = Kind::Os;
  std::string path;  // the path the agent was about to use
  std::string at;    // the path at fault
  Place place = Place::Itself;
  std::string holder;  // ForeignLink: the sticky folder that holds the link
  uid_t owner = 0;
  mode_t mode = 0;
  int os_errno = 0;
  gid_t group = 0;                                       // GroupMayWrite: the group of `at`
  std::optional<std::string> group_name = std::nullopt;  // its name; absent when the group database has none
  // Its members besides `owner`, each once (util/group_members.hpp); empty
  // when it has no member at all.
  std::vector<std::string> group_others = {};

  // "Refusing to use {path}: it belongs to another user, {owner}" ("the folder
  // {at} above it" or "the folder {at} it links to" instead of "it"); "...: other
  // users may write to it (mode 0777, owner root (uid 0)); take their write
  // permission away (chmod go-w {at}) or make it sticky (chmod +t {at})" (the
  // second remedy for a folder above only), and for a group that may write the
  // group after the owner: "(mode 2775, owner root (uid 0), group staff (gid
  // 50), which has other members: bob, carol)" or "(..., group staff (gid 50),
  // which has no member)"; "...: {at} on its way is a symbolic link of another
  // user, {owner}, in the sticky folder {holder} (mode 1777); remove the link or
  // use another folder" ("it is" when `at` is `path`); "...: it is a symbolic
  // link"; "Cannot check {at}: {os text}" (a group that cannot be read
  // included); "Failed to create folder {path}: {os text}". An owner reads
  // "nobody (uid 65534)", or "uid 1234" without a name; a group "staff (gid
  // 50)", or "gid 50" without a name.
  std::string display() const;
};

// What is taken from group and others on a path of this user's own.
enum class Closing {
  None,      // nothing: the caller gives the path its mode
  Writable,  // write permission, with a WARN line
  All,       // every permission: WARN when they could write, INFO when they could only read
};

// What secure_own_folder does with a folder that is not there.
enum class Missing {
  Leave,   // nothing: there is nothing to check
  Create,  // made 0700 (the umask applies), with its missing parents
};

// Walks to `path` (a file or folder, which need not exist) and checks every
// folder on the way, and, when `path` itself is a link, that link and the
// folders on its target's way. What does not exist is not checked: the walk
// ends at the first missing name. Nothing changes.
[[nodiscard]] std::expected<void, TrustError> check_folders_above(const std::string& path);

// The folder `folder` as one of the agent's own, after the walk of
// check_folders_above: refused when another user owns it; closed per `closing`
// (to 0700 at most) when it is this user's and its own name is no link; when
// it is a link's target, refused if others may write it and else left as it
// is. A missing folder, with `Missing::Create`, is made (and each missing
// folder above it) inside the folders the walk checked, by descriptor, each new
// one's parent flushed. Nothing there (with `Missing::Leave`), or something
// that is not a folder: nothing to check, and the caller's own use of it
// reports what it finds.
[[nodiscard]] std::expected<void, TrustError> secure_own_folder(const std::string& folder, Closing closing,
                                                                std::string_view log_target,
                                                                Missing missing = Missing::Leave);

// The file at `path` as one of the agent's own: a link is refused (Links::Refuse)
// or followed; another user's file is refused; this user's regular file is
// closed per `closing` (to 0600 at most), by name and without following a link,
// so no descriptor is opened and closed on it (that would drop the locks this
// process holds on it). Nothing there: nothing to check.
[[nodiscard]] std::expected<void, TrustError> secure_own_file(const std::string& path, Closing closing,
                                                              Links links, std::string_view log_target);

}  // namespace zyr::files
