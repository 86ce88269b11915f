#pragma once
// Whether a local path may be trusted with the agent's settings and records:
// the checks OpenSSH's StrictModes makes of a user's files, without breaking an
// install made under a loose umask.
//
// A path is trusted when it belongs to this process's user or to root (root
// can change anything anyway) and no other user can change what it holds. A
// path of another user is refused, never changed. One of this user's own that
// group or others may write is closed to them (a WARN line names it), so an
// install made under umask 002 keeps working; a root-owned one that others may
// write is refused, as it is not this user's to close (unless this user is
// root). The checks change modes only; nothing is created or removed.

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "util/file_io.hpp"

namespace zyr::files {

// Why a path is not trusted.
struct TrustError {
  enum class Kind {
    OtherOwner,      // `at` belongs to `owner`, neither this user nor root
    OthersMayWrite,  // other users may write `at` (mode `mode`), and it cannot be closed to them
    Link,            // `path` is a symbolic link where none is followed
    Os,              // examining or closing `at` failed: `os_errno`
  };
  Kind kind = Kind::Os;
  std::string path;  // the path the agent was about to use
  std::string at;    // the path at fault: `path` itself or a folder above it
  uid_t owner = 0;
  mode_t mode = 0;
  int os_errno = 0;

  // "Refusing to use {path}: it belongs to another user, {owner}" (with "the
  // folder {at} above it" instead of "it" for a folder above), "...: other users
  // may write to it (mode 0777)", "...: it is a symbolic link", "Cannot check
  // {at}: {os text}". An owner reads "nobody (uid 65534)", or "uid 1234" without
  // a name.
  std::string display() const;
};

// What is taken from group and others on a path of this user's own.
enum class Closing {
  None,      // nothing: the caller gives the path its mode
  Writable,  // write permission, with a WARN line
  All,       // every permission: WARN when they could write, INFO when they could only read
};

// Every existing folder above `path` (a file or folder, which need not exist),
// from its parent up to "/", as the folders really are (links resolved): each
// must belong to this user or root, and none may be writable by every user
// unless it is sticky, like /tmp, where others cannot rename or remove what
// this user keeps. A folder above that its group may write is accepted: under
// Debian's user private groups that group is the user alone. Nothing changes.
[[nodiscard]] std::expected<void, TrustError> check_folders_above(const std::string& path);

// The folder `folder` (links followed) as one of the agent's own: refused when
// another user owns it, closed per `closing` (to 0700 at most) when it is this
// user's. Nothing there, or something that is not a folder: nothing to check,
// and the caller's own use of it reports what it finds.
[[nodiscard]] std::expected<void, TrustError> secure_own_folder(const std::string& folder, Closing closing,
                                                                std::string_view log_target);

// The file at `path` as one of the agent's own: a link is refused (Links::Refuse)
// or followed; another user's file is refused; this user's regular file is
// closed per `closing` (to 0600 at most), by name and without following a link,
// so no descriptor is opened and closed on it (that would drop the locks this
// process holds on it). Nothing there: nothing to check.
[[nodiscard]] std::expected<void, TrustError> secure_own_file(const std::string& path, Closing closing,
                                                              Links links, std::string_view log_target);

}  // namespace zyr::files
