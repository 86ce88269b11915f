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
// refused when others may write it, and otherwise left as it is. Nothing is
// changed before every check has passed, those of the files in the folder
// that the caller names included.
//
// The folder (or the file's folder) is handed back held open (CheckedFolder):
// what the agent then makes or writes there goes through that descriptor. An
// entry that goes, or becomes something else, between two steps of the walk
// is a refusal (Kind::Changed), never a success; a name the walk is about to
// make that someone else takes first is judged as found, up to a few times.
//
// The groups are read through NSS (util/group_members.hpp): a walk may block
// on a directory service.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/checked_folder.hpp"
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
    Changed,         // `at` went or became something else between two steps of the walk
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
  // included); "Failed to create folder {path}: {os text}"; "Refusing to use
  // {path}: {at} was replaced or removed while it was checked". An owner reads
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

// A file in one of the agent's folders that a command will use: judged with
// the folder, as secure_own_file judges it, before the folder is changed, then
// closed per `closing`.
struct OwnFile {
  std::string name;
  Closing closing = Closing::None;
  Links links = Links::Refuse;
};

// A file's place: the folder that holds it, checked and held open, and the
// file's name there.
struct FilePlace {
  CheckedFolder folder;
  std::string name;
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
// is. Each of `files` in it is judged before the folder is changed and closed
// after it. A missing folder, with `Missing::Create`, is made (and each missing
// folder above it) inside the folders the walk checked, by descriptor, each new
// one's parent flushed. The folder comes back open, its path `folder` as
// given. Absent: nothing there (with `Missing::Leave`), or something that is
// not a folder, which the caller's own use of the path reports; with
// `Missing::Create` a non-folder fails ("Failed to create folder {}: Not a
// directory (os error 20)").
[[nodiscard]] std::expected<std::optional<CheckedFolder>, TrustError> secure_own_folder(
    const std::string& folder, Closing closing, std::string_view log_target, Missing missing = Missing::Leave,
    std::span<const OwnFile> files = {});

// The file `path` as one of the agent's own, in the folder that holds it: the
// walk of check_folders_above (a link at `path` followed, or, with
// Links::Refuse, refused as secure_own_file refuses it), then the file judged
// and closed as secure_own_file does, through that folder. With
// `Missing::Create`, missing folders on the way are made as secure_own_folder
// makes them. The folder's path is that of `path`, or, through a link, the
// folder the link leads to. Absent when a folder on the way is missing (with
// `Missing::Leave`) or is no folder; the file itself need not exist.
[[nodiscard]] std::expected<std::optional<FilePlace>, TrustError> secure_file_place(
    const std::string& path, Closing closing, Links links, std::string_view log_target,
    Missing missing = Missing::Leave);

// The file at `path` as one of the agent's own: a link is refused (Links::Refuse)
// or followed; another user's file is refused; this user's regular file is
// closed per `closing` (to 0600 at most), by name and without following a link,
// so no descriptor is opened and closed on it (that would drop the locks this
// process holds on it). Nothing there: nothing to check.
[[nodiscard]] std::expected<void, TrustError> secure_own_file(const std::string& path, Closing closing,
                                                              Links links, std::string_view log_target);

// secure_own_file for the file `name` in the checked folder `folder`, looked
// up and closed through its descriptor; the texts name it in `folder.path`.
[[nodiscard]] std::expected<void, TrustError> secure_own_file_in(const CheckedFolder& folder,
                                                                 const std::string& name, Closing closing,
                                                                 Links links, std::string_view log_target);

// The file `name` in the checked folder `folder`, opened through its
// descriptor to be read (files::open_to_read_at, a link at `name` never
// followed: the caller's walk followed one to the folder of its target), then
// judged on the descriptor opened, so that the file judged is the file read: a
// link at `name` is refused (Kind::Link) and so is another user's file
// (Kind::OtherOwner), the texts naming `path`. An open that fails otherwise is
// no refusal: the inner OsError (ENOENT when nothing is there) is the caller's
// to report as its reader's failure.
[[nodiscard]] std::expected<std::expected<UniqueFd, OsError>, TrustError> open_own_file_in(
    const CheckedFolder& folder, const std::string& name, const std::string& path);

}  // namespace zyr::files
