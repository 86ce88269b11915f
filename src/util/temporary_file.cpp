#include "util/temporary_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

namespace zyr::files {
namespace {

// Room left in a file name for the temporary's prefix and suffix.
constexpr std::size_t kMaxNameBytes = 200;
constexpr int kNameAttempts = 16;
// Whatever the destination's mode will be: a named temporary can be opened by
// anyone who may read the folder, for as long as it is written.
constexpr mode_t kTemporaryMode = 0600;

// The named temporaries of this process that are still being written. The
// mutex is held across the call that makes such a name, so that the end of
// the process either sees a name or keeps it from being made.
struct LiveNames {
  std::mutex mutex;
  std::set<std::string> names;
  bool discarded = false;
};

LiveNames& live_names() {
  static LiveNames* names = new LiveNames;  // never destroyed: the exit path uses it
  return *names;
}

void forget(const std::string& name) {
  LiveNames& live = live_names();
  const std::scoped_lock lock(live.mutex);
  live.names.erase(name);
}

std::uint64_t random_suffix() {
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) return value;
  // Without kernel randomness the name need only differ from its siblings;
  // an exclusive creation refuses a collision and another name is tried.
  static std::atomic<std::uint64_t> counter{0};
  const auto ticks = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return ticks ^ (counter.fetch_add(1) << 48) ^ static_cast<std::uint64_t>(::getpid());
}

// The names a temporary of `base` takes first: a few, derived from the
// destination, so that the next replacement finds the abandoned ones by
// looking them up instead of reading the whole folder.
constexpr int kSlotNames = 8;

std::string slot_name(const std::string& folder, const std::string& base, int slot) {
  return (std::filesystem::path(folder) / fmt::format(".{}.zyr-tmp-{}", base, slot)).string();
}

// Past the slots, on a file system without locks, whose temporaries nobody
// can tell abandoned: a name only the writer knows.
std::string random_name(const std::string& folder, const std::string& base) {
  return (std::filesystem::path(folder) / fmt::format(".{}.zyr-tmp-{:016x}", base, random_suffix())).string();
}

// Whether a lock could be taken: only EWOULDBLOCK means another holder. A file
// system without locks (ENOLCK, EINVAL) cannot tell; such temporaries are then
// neither locked nor ever taken for abandoned.
enum class Lock { Taken, Held, Unsupported };

Lock try_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::Taken;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? Lock::Held : Lock::Unsupported;
  }
}

bool names_file(const std::string& path, const struct stat& file) {
  struct stat named {};
  return ::lstat(path.c_str(), &named) == 0 && same_file(named, file);
}

// Only a file this process's user made can be a temporary of ours: a regular
// file of that user with no other name. Anything else at one of the names (a
// file another user put there, a link, a FIFO, a second name of some file) is
// never opened, locked or removed, and merely takes the name from us.
bool may_be_ours(const struct stat& file) {
  return S_ISREG(file.st_mode) && file.st_uid == ::geteuid() && file.st_nlink == 1;
}

// What a look at one slot found.
enum class Slot { Free, Live, Kept, Foreign };

// Removes the temporary at `path` when no writer holds it: its writer is gone.
Slot remove_if_abandoned(const std::string& path) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) return errno == ENOENT ? Slot::Free : Slot::Kept;
  if (!may_be_ours(seen)) return Slot::Foreign;
  // Opened for writing, as an exclusive lock over NFS needs, without changing
  // it, and only if it is still the file looked at.
  auto opened = open_file(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!opened) return opened.error().os_errno == ENOENT ? Slot::Free : Slot::Kept;
  const auto metadata = stat_fd(opened->get());
  if (!metadata || !same_file(*metadata, seen) || !may_be_ours(*metadata)) return Slot::Kept;
  switch (try_lock(opened->get())) {
    case Lock::Taken:
      break;
    case Lock::Held:
      return Slot::Live;
    case Lock::Unsupported:
      return Slot::Kept;
  }
  // Still the file that was locked: a writer that had just made it and lost
  // the lock to us takes another name (see create).
  if (names_file(path, *metadata)) static_cast<void>(remove_path(path));
  return Slot::Free;
}

// Frees the slots of writers that are gone. True when every slot is taken
// by a live writer.
bool remove_abandoned_slots(const std::string& folder, const std::string& base) {
  bool all_live = true;
  for (int slot = 0; slot < kSlotNames; ++slot) {
    if (remove_if_abandoned(slot_name(folder, base, slot)) != Slot::Live) all_live = false;
  }
  return all_live;
}

// Tries `make(name)` on the slot names as long as it fails with EEXIST; when
// every slot is taken, frees those of writers gone since and tries them once
// more, then random names (made with O_EXCL, so that the name is proven ours):
// what another user put at a slot name never stops a delivery. Where every
// slot holds a live writer of ours, a random name would escape the next
// replacement's clean-up: EBUSY instead.
template <typename Make>
auto with_fresh_name(const std::string& folder, const std::string& base, Make make)
    -> decltype(make(std::string())) {
  constexpr int kAttempts = 2 * kSlotNames + kNameAttempts;
  for (int attempt = 0;; ++attempt) {
    const int slot = attempt % kSlotNames;
    if (attempt == kSlotNames && remove_abandoned_slots(folder, base)) return std::unexpected(OsError{EBUSY});
    auto made = make(attempt < 2 * kSlotNames ? slot_name(folder, base, slot) : random_name(folder, base));
    if (made || made.error().os_errno != EEXIST || attempt + 1 >= kAttempts) return made;
  }
}

// The unnamed file, or absent where the file system does not offer one
// (EOPNOTSUPP; EISDIR from a kernel that reads O_TMPFILE as O_DIRECTORY).
std::expected<UniqueFd, OsError> create_unnamed(const std::string& folder) {
  auto opened = open_file(folder, O_TMPFILE | O_WRONLY, kTemporaryMode);
  if (opened) return opened;
  const int cause = opened.error().os_errno;
  if (cause == EOPNOTSUPP || cause == EISDIR || cause == EINVAL) return UniqueFd();
  return std::unexpected(opened.error());
}

// Makes `make()` under the live names' mutex and records `name` (unless it
// is empty), unless the process is discarding its temporaries.
template <typename Make>
auto make_live(const std::string& name, Make make) -> decltype(make()) {
  LiveNames& live = live_names();
  const std::scoped_lock lock(live.mutex);
  if (live.discarded) return std::unexpected(OsError{ECANCELED});
  auto made = make();
  if (made && !name.empty()) live.names.insert(name);
  return made;
}

// The named temporary `name`, created and locked, and a second descriptor of
// it that keeps the lock once the first is closed. EEXIST when the name is
// taken, and when a replacement removing abandoned temporaries took this one
// for such between its creation and its lock: then another name.
std::expected<std::pair<UniqueFd, UniqueFd>, OsError> create_named(const std::string& name) {
  auto created =
      make_live(name, [&] { return open_file(name, O_WRONLY | O_CREAT | O_EXCL, kTemporaryMode); });
  if (!created) return std::unexpected(created.error());
  const auto metadata = stat_fd(created->get());
  if (!metadata) {
    forget(name);
    return std::unexpected(metadata.error());
  }
  if (try_lock(created->get()) == Lock::Held || !names_file(name, *metadata)) {
    forget(name);
    return std::unexpected(OsError{EEXIST});
  }
  const int lock = ::fcntl(created->get(), F_DUPFD_CLOEXEC, 0);
  if (lock < 0) {
    const int cause = errno;
    static_cast<void>(remove_path(name));
    forget(name);
    return std::unexpected(OsError{cause});
  }
  return std::pair(std::move(*created), UniqueFd(lock));
}

}  // namespace

TemporaryFile::TemporaryFile(UniqueFd file, UniqueFd lock, std::string name, std::string folder,
                             std::string base)
    : file_(std::move(file)),
      lock_(std::move(lock)),
      name_(std::move(name)),
      folder_(std::move(folder)),
      base_(std::move(base)) {}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : file_(std::move(other.file_)),
      lock_(std::move(other.lock_)),
      name_(std::exchange(other.name_, {})),
      folder_(std::move(other.folder_)),
      base_(std::move(other.base_)) {}

TemporaryFile::~TemporaryFile() {
  static_cast<void>(file_.close());
  if (!name_.empty()) {
    static_cast<void>(remove_path(name_));
    forget(name_);
  }
}

std::expected<TemporaryFile, OsError> TemporaryFile::create(const std::string& target) {
  std::string base = std::filesystem::path(target).filename().string();
  if (base.size() > kMaxNameBytes) base.resize(kMaxNameBytes);
  std::string folder = folder_of(target);
  static_cast<void>(remove_abandoned_slots(folder, base));

  auto unnamed = create_unnamed(folder);
  if (!unnamed) return std::unexpected(unnamed.error());
  if (unnamed->is_open()) {
    // Nobody else can reach the file before its link: the lock cannot be held.
    static_cast<void>(try_lock(unnamed->get()));
    const int lock = ::fcntl(unnamed->get(), F_DUPFD_CLOEXEC, 0);
    if (lock < 0) return std::unexpected(OsError{errno});
    return TemporaryFile(std::move(*unnamed), UniqueFd(lock), {}, std::move(folder), std::move(base));
  }

  std::string name;
  auto created = with_fresh_name(folder, base, [&](std::string candidate) {
    name = std::move(candidate);
    return create_named(name);
  });
  if (!created) return std::unexpected(created.error());
  return TemporaryFile(std::move(created->first), std::move(created->second), std::move(name),
                       std::move(folder), std::move(base));
}

std::expected<bool, OsError> TemporaryFile::link_as(const std::string& target) {
  if (!name_.empty()) return false;
  auto linked = make_live({}, [&] { return link_unnamed(lock_.get(), AT_FDCWD, target); });
  if (linked) return true;
  if (linked.error().os_errno == EEXIST) return false;
  return std::unexpected(linked.error());
}

std::expected<void, OsError> TemporaryFile::link() {
  if (!name_.empty()) return {};
  std::string name;
  auto linked = with_fresh_name(folder_, base_, [&](std::string candidate) {
    name = std::move(candidate);
    return make_live(name, [&] { return link_unnamed(lock_.get(), AT_FDCWD, name); });
  });
  if (linked) name_ = std::move(name);
  return linked;
}

std::expected<void, OsError> TemporaryFile::rename_over(const std::string& target) {
  if (name_.empty()) return std::unexpected(OsError{ENOENT});
  if (auto renamed = rename_path(name_, target); !renamed) return renamed;
  forget(name_);
  name_.clear();
  return {};
}

void discard_temporaries_in_flight() noexcept {
  LiveNames& live = live_names();
  const std::scoped_lock lock(live.mutex);
  live.discarded = true;
  for (const std::string& name : live.names) ::unlink(name.c_str());
  live.names.clear();
}

}  // namespace zyr::files
