#pragma once
// Replacing a file without ever exposing a partial one: the one way the agent
// writes a file it delivers or keeps (transfer destinations, the configuration,
// the PID file).
//
// The bytes go to a temporary file in the destination's folder
// (util/temporary_file.hpp: unnamed where the file system allows, so that a
// crash leaves nothing behind but between the link and the rename of a
// replacement), created 0600 on every file system and given the old file's
// owner when it is made. `commit` gives it the old file's mode (the requested
// mode, under the umask, when the destination is new), flushes it to disk,
// puts it in place (an unnamed file for a new destination is linked in under
// the destination's name; any other is renamed over it) and flushes the folder:
// a replacement reported done survives a power cut, and until the rename an
// existing destination is untouched. Dropped without a commit, the temporary
// file is removed.
//
// The rename is the point of no return. A commit that fails before it leaves
// the destination as it was; one whose folder flush fails after it says so
// (Kind::NotFlushed: the destination is the new file). A replacement that
// cannot give the new file the old one's owner is refused (Kind::OwnerNotKept)
// before a byte is written.
//
// A destination that is a symbolic link is followed (the link stays a link and
// the file it names is replaced), but only where the kernel's protected-symlinks
// rule would let open(2) follow it: the link belongs to this process's user, or
// its folder is not both sticky and world-writable, or the link's owner owns that
// folder. A destination file this process may not open for writing is refused
// and stays unchanged. Where the folder does not let the temporary be created
// but the file itself is writable, the file is truncated and written in place
// instead. An existing destination that is not a regular file (a device, a
// FIFO) is written in place too, as renaming over it would replace the node.
//
// A replaced file is a new file: other hard links to the old one keep the old
// contents, and extended attributes are not carried over.
//
// The folder form (a CheckedFolder and a name in it: the agent's own files)
// makes every call through the folder's descriptor (openat with O_NOFOLLOW,
// linkat, renameat, the flush of the folder), with the same guarantees; a
// symbolic link at the name is refused there, never followed, and the folder
// is never made: the walk that checked it made what was missing.

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/checked_folder.hpp"
#include "util/file_io.hpp"
#include "util/temporary_file.hpp"

namespace zyr::files {

struct ReplaceError {
  enum class Kind {
    Os,            // a system call failed: `os_errno`
    SameFile,      // the destination is the source file
    UnsafeLink,    // a link the protected-symlinks rule forbids following: `path`
    OwnerNotKept,  // the new file cannot have the owner `owner`:`group` of `path`: `os_errno`
    NotFlushed,    // `path` is the new file, but its folder's flush failed: `os_errno`
    Stopped,       // a closed CommitFence (util/commit_fence.hpp) kept the commit from beginning
    NamesBusy,     // every temporary name of `path` is held by a live writer (EBUSY)
  };
  // Where it failed: opening (resolving, checking, creating), writing the bytes
  // and flushing them, or putting the file into place.
  enum class Step { Open, Write, Rename };
  Kind kind = Kind::Os;
  Step step = Step::Open;
  int os_errno = 0;
  std::string path;
  uid_t owner = 0;
  gid_t group = 0;

  // True when the destination holds the new file despite the error.
  bool replaced() const { return kind == Kind::NotFlushed; }

  // The operating system's text, "the destination is the source file",
  // "refusing to follow symbolic link {}: it belongs to another user and lies in
  // a sticky, world-writable folder", "cannot keep the owner {}:{} of {}: {}",
  // "{} was replaced but could not be flushed to disk: {}", "stopped before
  // the commit" or "every temporary name of {} is held by a live writer: {}".
  std::string display() const;
};

struct ReplaceOptions {
  // Permission bits of a destination that did not exist; the umask applies.
  mode_t new_file_mode = 0666;
  // The open source's metadata: a destination that is this very file (the same
  // device and inode, under any name) is refused with SameFile.
  std::optional<struct stat> source;
  // Create the missing folders above the (link-resolved) destination, with
  // `new_folder_mode` (the umask applies).
  bool create_missing_folders = false;
  mode_t new_folder_mode = 0777;
  // Links::Refuse: a symbolic link at the destination fails with ELOOP, as
  // open(2) with O_NOFOLLOW does, instead of being followed.
  Links destination_link = Links::Follow;
};

class FileReplacement final {
 public:
  // Prepares `destination` for writing. Names that cannot be a file fail here,
  // before any byte is produced: "" (ENOENT), a trailing "/" or a folder
  // (EISDIR); so does a replacement that cannot keep the old file's owner.
  [[nodiscard]] static std::expected<FileReplacement, ReplaceError> begin(const std::string& destination,
                                                                          const ReplaceOptions& options);
  // The folder form, for the file `name` in `folder`: `name` is one name
  // ("" fails with ENOENT, "." and ".." with EISDIR, one with a "/" with
  // EINVAL); a link there fails with ELOOP whatever `options.destination_link`
  // says, and `options.create_missing_folders` does not apply. The errors'
  // paths are `folder.path` joined with `name`. `folder` may go once begun.
  [[nodiscard]] static std::expected<FileReplacement, ReplaceError> begin(const CheckedFolder& folder,
                                                                          const std::string& name,
                                                                          const ReplaceOptions& options);

  ~FileReplacement() = default;
  FileReplacement(FileReplacement&& other) noexcept = default;
  FileReplacement& operator=(FileReplacement&&) = delete;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // The descriptor to write; open until `commit`.
  int fd() const { return temporary_ ? temporary_->fd() : in_place_.get(); }
  // The file the bytes end up in: the destination with its links resolved.
  const std::string& target() const { return target_; }
  // True when the destination is written directly instead of replaced.
  bool in_place() const { return !temporary_.has_value(); }

  // Gives the file its final mode, flushes it to disk, closes it, renames it
  // over the destination and flushes the folder. The error's step is Write or
  // Rename; a failed commit leaves the destination as it was (written in
  // place: as far as it was written), but for Kind::NotFlushed. Call it once.
  [[nodiscard]] std::expected<void, ReplaceError> commit();

 private:
  FileReplacement(std::optional<TemporaryFile> temporary, UniqueFd in_place, std::string target,
                  std::string placed_as, std::optional<struct stat> old);
  // Both forms' common steps: `name` relative to `at` (AT_FDCWD and the path,
  // or a folder's descriptor and a name in it) is the destination, `target`
  // its text, `existing` what is there (ENOENT: nothing).
  static std::expected<FileReplacement, ReplaceError> begin_at(int at, const std::string& name,
                                                               std::string target,
                                                               std::expected<struct stat, OsError> existing,
                                                               const ReplaceOptions& options);

  std::optional<TemporaryFile> temporary_;  // absent: written in place
  UniqueFd in_place_;
  std::string target_;
  // What the temporary's calls name the destination by: `target_` in the path
  // form, the name in the folder form.
  std::string placed_as_;
  std::optional<struct stat> old_;  // the replaced file, when there was one
  mode_t new_file_mode_ = 0;        // the mode a new destination is given, the umask applied
};

// A file received under a name the caller chooses beside its destination (the
// agent receiver's "<name>.part"), which stays where it is, with the bytes
// written so far, whatever happens to the write; a later `open` of the same
// name truncates and reuses it. Its end is that of a FileReplacement: flushed,
// renamed over the destination (which is never deleted first, so a failed
// rename leaves it as it was), the folder flushed.
class PartFile final {
 public:
  // Opens `path` for writing, truncated, creating it 0600 (the umask applies).
  // A symbolic link in the last component is refused (ELOOP), as is anything
  // but a regular file (EINVAL; a FIFO fails with ENXIO without waiting) and a
  // file that belongs to another user or has other names (EPERM, untouched).
  [[nodiscard]] static std::expected<PartFile, ReplaceError> open(const std::string& path);

  int fd() const { return file_.get(); }

  // Puts the file in the place of `destination`. A destination that is a
  // folder fails (EISDIR) untouched; one that is a regular file lends its mode
  // and owner (or the commit fails with OwnerNotKept); a new one gets 0666
  // under the umask; a symbolic link there is replaced, not followed. The
  // error's step is Write or Rename; after any failure but NotFlushed, the file
  // is still at its own name and the destination as it was.
  [[nodiscard]] std::expected<void, ReplaceError> commit_over(const std::string& destination);

 private:
  PartFile(UniqueFd file, std::string path);
  UniqueFd file_;
  std::string path_;
};

// Makes the file at `path` (the file `name` in `folder`) hold exactly
// `content` (begin, write, commit).
[[nodiscard]] std::expected<void, ReplaceError> replace_file(const std::string& path,
                                                             std::string_view content,
                                                             const ReplaceOptions& options);
[[nodiscard]] std::expected<void, ReplaceError> replace_file(const CheckedFolder& folder,
                                                             const std::string& name,
                                                             std::string_view content,
                                                             const ReplaceOptions& options);

}  // namespace zyr::files
