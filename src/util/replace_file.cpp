#include "util/replace_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "util/commit_fence.hpp"
#include "util/os_error.hpp"

namespace zyr::files {
namespace {

using Kind = ReplaceError::Kind;
using Step = ReplaceError::Step;

// Linux's own limit on links followed in one path resolution.
constexpr int kMaxLinkHops = 40;
// The mode, before the umask, of a destination a PartFile creates.
constexpr mode_t kNewPartDestinationMode = 0666;

std::unexpected<ReplaceError> os_failure(Step step, int os_errno) {
  return std::unexpected(ReplaceError{Kind::Os, step, os_errno, {}});
}

std::unexpected<ReplaceError> os_failure(Step step, const OsError& error) {
  return os_failure(step, error.os_errno);
}

// The kernel's protected-symlinks rule (fs.protected_symlinks): in a sticky,
// world-writable folder only links of the follower or of the folder's owner
// are followed, so another user cannot aim our writes at a file of their choice.
bool may_follow(const struct stat& link, const struct stat& folder) {
  const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

std::expected<std::string, OsError> read_link(const std::string& link) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length < 0) return std::unexpected(OsError{errno});
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The file that writing through `path` reaches: links in the last component
// are followed, also to a target that does not exist yet, as open(O_CREAT) does,
// or refused.
std::expected<std::string, ReplaceError> resolve_links(std::string path, Links links) {
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
    if (links == Links::Refuse) return os_failure(Step::Open, ELOOP);
    const std::string folder = folder_of(path);
    struct stat holder {};
    if (::stat(folder.c_str(), &holder) != 0) return os_failure(Step::Open, errno);
    if (!may_follow(link, holder))
      return std::unexpected(ReplaceError{Kind::UnsafeLink, Step::Open, 0, path});
    auto target = read_link(path);
    if (!target) return os_failure(Step::Open, target.error());
    path = target->starts_with('/') ? std::move(*target) : (std::filesystem::path(folder) / *target).string();
  }
  return os_failure(Step::Open, ELOOP);
}

bool refused_by_folder(int os_errno) {
  return os_errno == EACCES || os_errno == EPERM;
}

// Gives the new file `fd` the owner of the file it replaces. Only a privileged
// process may give a file away (or a member of the group, the file its group):
// a replacement that cannot is refused, instead of leaving the file to a new
// owner and out of its old owner's reach.
std::expected<void, ReplaceError> keep_owner(int fd, const struct stat& old, const std::string& target,
                                             Step step) {
  const auto current = stat_fd(fd);
  if (!current) return os_failure(step, current.error());
  if (current->st_uid == old.st_uid && current->st_gid == old.st_gid) return {};
  if (auto given = change_owner(fd, old.st_uid, old.st_gid); !given) {
    return std::unexpected(
        ReplaceError{Kind::OwnerNotKept, step, given.error().os_errno, target, old.st_uid, old.st_gid});
  }
  return {};
}

// The flush of the content, before anything is put into place.
std::expected<void, ReplaceError> flush_content(int fd, mode_t mode) {
  // The mode comes after the owner, whose change may clear the set-id bits.
  if (auto changed = change_mode(fd, mode); !changed) return os_failure(Step::Write, changed.error());
  if (auto synced = sync_fd(fd); !synced) return os_failure(Step::Write, synced.error());
  return {};
}

// The new name reaches the disk only with the folder's own flush, `synced`;
// past the rename, a failure leaves the new file in place.
std::expected<void, ReplaceError> placed_flush(const std::expected<void, OsError>& synced,
                                               const std::string& target) {
  if (!synced)
    return std::unexpected(ReplaceError{Kind::NotFlushed, Step::Rename, synced.error().os_errno, target});
  return {};
}

// The temporary file could not be made or named. EBUSY is the destination's
// own condition (every one of its temporary names has a live writer), told
// with its path.
std::unexpected<ReplaceError> temporary_failure(Step step, const OsError& error, const std::string& target) {
  if (error.os_errno == EBUSY) return std::unexpected(ReplaceError{Kind::NamesBusy, step, EBUSY, target});
  return os_failure(step, error);
}

std::unexpected<ReplaceError> stopped() {
  return std::unexpected(ReplaceError{Kind::Stopped, Step::Write, 0, {}});
}

}  // namespace

std::string ReplaceError::display() const {
  switch (kind) {
    case Kind::Os:
      return os_error_text(os_errno);
    case Kind::SameFile:
      return "the destination is the source file";
    case Kind::UnsafeLink:
      return fmt::format(
          "refusing to follow symbolic link {}: it belongs to another user and lies in a sticky, "
          "world-writable folder",
          path);
    case Kind::OwnerNotKept:
      return fmt::format("cannot keep the owner {}:{} of {}: {}", owner, group, path,
                         os_error_text(os_errno));
    case Kind::NotFlushed:
      return fmt::format("{} was replaced but could not be flushed to disk: {}", path,
                         os_error_text(os_errno));
    case Kind::Stopped:
      return "stopped before the commit";
    case Kind::NamesBusy:
      return fmt::format("every temporary name of {} is held by a live writer: {}", path,
                         os_error_text(os_errno));
  }
  return {};
}

FileReplacement::FileReplacement(std::optional<TemporaryFile> temporary, UniqueFd in_place,
                                 std::string target, std::string placed_as, std::optional<struct stat> old)
    : temporary_(std::move(temporary)),
      in_place_(std::move(in_place)),
      target_(std::move(target)),
      placed_as_(std::move(placed_as)),
      old_(old) {}

std::expected<FileReplacement, ReplaceError> FileReplacement::begin(const std::string& destination,
                                                                    const ReplaceOptions& options) {
  if (destination.empty()) return os_failure(Step::Open, ENOENT);
  if (destination.back() == '/') return os_failure(Step::Open, EISDIR);
  auto target = resolve_links(destination, options.destination_link);
  if (!target) return std::unexpected(std::move(target.error()));
  const std::string name = std::filesystem::path(*target).filename().string();
  if (name.empty() || name == "." || name == "..") return os_failure(Step::Open, EISDIR);
  if (options.create_missing_folders) {
    if (const std::string folder = parent_folder(*target); !folder.empty()) {
      if (auto created = create_folders(folder, options.new_folder_mode); !created)
        return os_failure(Step::Open, created.error());
    }
  }

  auto existing = stat_path(*target);
  if (existing && S_ISDIR(existing->st_mode)) return os_failure(Step::Open, EISDIR);
  return begin_at(AT_FDCWD, *target, *target, existing, options);
}

std::expected<FileReplacement, ReplaceError> FileReplacement::begin(const CheckedFolder& folder,
                                                                    const std::string& name,
                                                                    const ReplaceOptions& options) {
  if (name.empty()) return os_failure(Step::Open, ENOENT);
  if (name == "." || name == "..") return os_failure(Step::Open, EISDIR);
  if (name.find('/') != std::string::npos) return os_failure(Step::Open, EINVAL);
  std::string target = joined_path(folder.path, name);
  auto existing = lstat_at(folder.fd.get(), name);
  if (existing && S_ISLNK(existing->st_mode)) return os_failure(Step::Open, ELOOP);
  if (existing && S_ISDIR(existing->st_mode)) return os_failure(Step::Open, EISDIR);
  return begin_at(folder.fd.get(), name, std::move(target), existing, options);
}

std::expected<FileReplacement, ReplaceError> FileReplacement::begin_at(
    int at, const std::string& name, std::string target, std::expected<struct stat, OsError> existing,
    const ReplaceOptions& options) {
  std::optional<struct stat> old;
  UniqueFd writable;
  if (existing) {
    if (options.source && same_file(*existing, *options.source))
      return std::unexpected(ReplaceError{Kind::SameFile, Step::Open, 0, {}});
    // A file we may not write stays as it is, even where the folder would let
    // a rename replace it. A running program (ETXTBSY) can only be replaced.
    auto opened = open_file_at(at, name, O_WRONLY | O_NOFOLLOW | O_NOCTTY);
    if (!opened && opened.error().os_errno != ETXTBSY) return os_failure(Step::Open, opened.error());
    if (opened) {
      writable = std::move(*opened);
      auto metadata = stat_fd(writable.get());
      if (!metadata) return os_failure(Step::Open, metadata.error());
      existing = *metadata;
    }
    old = *existing;
    if (!S_ISREG(existing->st_mode)) {
      if (!writable.is_open()) return os_failure(Step::Open, ETXTBSY);
      return FileReplacement(std::nullopt, std::move(writable), std::move(target), name, old);
    }
  } else if (existing.error().os_errno != ENOENT) {
    return os_failure(Step::Open, existing.error());
  }

  auto temporary = at == AT_FDCWD ? TemporaryFile::create(name) : TemporaryFile::create_in(at, name);
  if (!temporary) {
    if (!refused_by_folder(temporary.error().os_errno) || !writable.is_open())
      return temporary_failure(Step::Open, temporary.error(), target);
    if (auto emptied = truncate_fd(writable.get()); !emptied) return os_failure(Step::Open, emptied.error());
    return FileReplacement(std::nullopt, std::move(writable), std::move(target), name, old);
  }
  if (old) {
    if (auto kept = keep_owner(temporary->fd(), *old, target, Step::Open); !kept)
      return std::unexpected(kept.error());
  }
  FileReplacement replacement(std::move(*temporary), {}, std::move(target), name, old);
  replacement.new_file_mode_ = options.new_file_mode & ~process_umask();
  return replacement;
}

std::expected<void, ReplaceError> FileReplacement::commit() {
  auto passage = CommitPassage::begin();
  if (!passage) return stopped();
  if (!temporary_) {
    // Written in place: only the flush (of a regular file) and the close remain.
    if (!old_ || S_ISREG(old_->st_mode)) {
      if (auto synced = sync_fd(in_place_.get()); !synced) return os_failure(Step::Write, synced.error());
    }
    if (auto closed = in_place_.close(); !closed) return os_failure(Step::Write, closed.error());
    passage->mark_placed();
    return {};
  }
  const mode_t mode = old_ ? (old_->st_mode & 07777) : new_file_mode_;
  if (auto flushed = flush_content(temporary_->fd(), mode); !flushed) return flushed;
  // close(2) can report a write error that the writes themselves did not.
  if (auto closed = temporary_->close(); !closed) return os_failure(Step::Write, closed.error());
  if (!old_) {
    // A new destination takes its own name directly: no temporary name is
    // ever seen, nor left by a crash. Something made meanwhile is replaced.
    auto placed = temporary_->link_as(placed_as_);
    if (!placed) return os_failure(Step::Rename, placed.error());
    if (*placed) {
      passage->mark_placed();
      return placed_flush(temporary_->flush_folder(), target_);
    }
  }
  // The temporary name lives from here to the rename only.
  if (auto linked = temporary_->link(); !linked)
    return temporary_failure(Step::Write, linked.error(), target_);
  if (auto renamed = temporary_->rename_over(placed_as_); !renamed)
    return os_failure(Step::Rename, renamed.error());
  passage->mark_placed();
  return placed_flush(temporary_->flush_folder(), target_);
}

PartFile::PartFile(UniqueFd file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}

std::expected<PartFile, ReplaceError> PartFile::open(const std::string& path) {
  // O_NONBLOCK: a FIFO planted under the name fails at once (ENXIO) instead
  // of holding the open until someone reads it. It changes nothing for the
  // regular file that is all this accepts.
  auto opened = open_file(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
  if (!opened) return os_failure(Step::Open, opened.error());
  auto metadata = stat_fd(opened->get());
  if (!metadata) return os_failure(Step::Open, metadata.error());
  if (!S_ISREG(metadata->st_mode)) return os_failure(Step::Open, EINVAL);
  // Truncated only once it is known to be ours alone: a file another user
  // left under the name (readable to them, and theirs after the rename), or
  // a second name of some other file, is neither emptied nor written.
  if (metadata->st_uid != ::geteuid() || metadata->st_nlink != 1) return os_failure(Step::Open, EPERM);
  if (auto emptied = truncate_fd(opened->get()); !emptied) return os_failure(Step::Open, emptied.error());
  return PartFile(std::move(*opened), path);
}

std::expected<void, ReplaceError> PartFile::commit_over(const std::string& destination) {
  auto passage = CommitPassage::begin();
  if (!passage) return stopped();
  // A link or another node is replaced as a name; only a regular file lends
  // its mode and owner to what replaces it. A new file is as open(2) with 0666
  // would make it.
  mode_t mode = kNewPartDestinationMode & ~process_umask();
  struct stat existing {};
  if (::lstat(destination.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) return os_failure(Step::Rename, EISDIR);
    if (S_ISREG(existing.st_mode)) {
      if (auto kept = keep_owner(file_.get(), existing, destination, Step::Write); !kept) return kept;
      mode = existing.st_mode & 07777;
    }
  } else if (errno != ENOENT) {
    return os_failure(Step::Rename, errno);
  }
  if (auto flushed = flush_content(file_.get(), mode); !flushed) return flushed;
  if (auto closed = file_.close(); !closed) return os_failure(Step::Write, closed.error());
  if (auto renamed = rename_path(path_, destination); !renamed)
    return os_failure(Step::Rename, renamed.error());
  passage->mark_placed();
  return placed_flush(sync_folder(folder_of(destination)), destination);
}

namespace {

std::expected<void, ReplaceError> write_and_commit(std::expected<FileReplacement, ReplaceError> replacement,
                                                   std::string_view content) {
  if (!replacement) return std::unexpected(std::move(replacement.error()));
  if (auto written = write_all(replacement->fd(), content); !written)
    return os_failure(Step::Write, written.error());
  return replacement->commit();
}

}  // namespace

std::expected<void, ReplaceError> replace_file(const std::string& path, std::string_view content,
                                               const ReplaceOptions& options) {
  return write_and_commit(FileReplacement::begin(path, options), content);
}

std::expected<void, ReplaceError> replace_file(const CheckedFolder& folder, const std::string& name,
                                               std::string_view content, const ReplaceOptions& options) {
  return write_and_commit(FileReplacement::begin(folder, name, options), content);
}

}  // namespace zyr::files
