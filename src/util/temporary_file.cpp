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
// A name is kept with the descriptor it is relative to (AT_FDCWD for a path),
// which its temporary holds open for as long as the name is recorded.
using LiveName = std::pair<int, std::string>;

struct LiveNames {
  std::mutex mutex;
  std::set<LiveName> names;
  bool discarded = false;
};

LiveNames& live_names() {
  static LiveNames* names = new LiveNames;  // never destroyed: the exit path uses it
  return *names;
}

void forget(int at, const std::string& name) {
  LiveNames& live = live_names();
  const std::scoped_lock lock(live.mutex);
  live.names.erase(LiveName(at, name));
}

// Where a temporary is made: `folder` relative to `at`, a path from the
// working folder (AT_FDCWD) or "." in a folder held open. The names in it are
// given relative to `at` too.
struct Place {
  int at;
  const std::string& folder;

  std::string name(const std::string& leaf) const {
    return at == AT_FDCWD ? (std::filesystem::path(folder) / leaf).string() : leaf;
  }
};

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

std::string slot_name(const Place& place, const std::string& base, int slot) {
  return place.name(fmt::format(".{}.zyr-tmp-{}", base, slot));
}

// Past the slots, on a file system without locks, whose temporaries nobody
// can tell abandoned: a name only the writer knows.
std::string random_name(const Place& place, const std::string& base) {
  return place.name(fmt::format(".{}.zyr-tmp-{:016x}", base, random_suffix()));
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

bool names_file(int at, const std::string& path, const struct stat& file) {
  const auto named = lstat_at(at, path);
  return named && same_file(*named, file);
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
Slot remove_if_abandoned(int at, const std::string& path) {
  const auto looked = lstat_at(at, path);
  if (!looked) return looked.error().os_errno == ENOENT ? Slot::Free : Slot::Kept;
  const struct stat seen = *looked;
  if (!may_be_ours(seen)) return Slot::Foreign;
  // Opened for writing, as an exclusive lock over NFS needs, without changing
  // it, and only if it is still the file looked at.
  auto opened = open_file_at(at, path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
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
  if (names_file(at, path, *metadata)) static_cast<void>(remove_at(at, path));
  return Slot::Free;
}

// Frees the slots of writers that are gone. True when every slot is taken
// by a live writer.
bool remove_abandoned_slots(const Place& place, const std::string& base) {
  bool all_live = true;
  for (int slot = 0; slot < kSlotNames; ++slot) {
    if (remove_if_abandoned(place.at, slot_name(place, base, slot)) != Slot::Live) all_live = false;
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
auto with_fresh_name(const Place& place, const std::string& base, Make make)
    -> decltype(make(std::string())) {
  constexpr int kAttempts = 2 * kSlotNames + kNameAttempts;
  for (int attempt = 0;; ++attempt) {
    const int slot = attempt % kSlotNames;
    if (attempt == kSlotNames && remove_abandoned_slots(place, base)) return std::unexpected(OsError{EBUSY});
    auto made = make(attempt < 2 * kSlotNames ? slot_name(place, base, slot) : random_name(place, base));
    if (made || made.error().os_errno != EEXIST || attempt + 1 >= kAttempts) return made;
  }
}

// Makes `make()` under the live names' mutex and records `name` (unless it
// is empty), unless the process is discarding its temporaries.
template <typename Make>
auto make_live(int at, const std::string& name, Make make) -> decltype(make()) {
  LiveNames& live = live_names();
  const std::scoped_lock lock(live.mutex);
  if (live.discarded) return std::unexpected(OsError{ECANCELED});
  auto made = make();
  if (made && !name.empty()) live.names.insert(LiveName(at, name));
  return made;
}

// The named temporary `name`, created and locked, and a second descriptor of
// it that keeps the lock once the first is closed. EEXIST when the name is
// taken, and when a replacement removing abandoned temporaries took this one
// for such between its creation and its lock: then another name.
std::expected<std::pair<UniqueFd, UniqueFd>, OsError> create_named(int at, const std::string& name) {
  auto created = make_live(
      at, name, [&] { return open_file_at(at, name, O_WRONLY | O_CREAT | O_EXCL, kTemporaryMode); });
  if (!created) return std::unexpected(created.error());
  const auto metadata = stat_fd(created->get());
  if (!metadata) {
    forget(at, name);
    return std::unexpected(metadata.error());
  }
  if (try_lock(created->get()) == Lock::Held || !names_file(at, name, *metadata)) {
    forget(at, name);
    return std::unexpected(OsError{EEXIST});
  }
  const int lock = ::fcntl(created->get(), F_DUPFD_CLOEXEC, 0);
  if (lock < 0) {
    const int cause = errno;
    static_cast<void>(remove_at(at, name));
    forget(at, name);
    return std::unexpected(OsError{cause});
  }
  return std::pair(std::move(*created), UniqueFd(lock));
}

}  // namespace

TemporaryFile::TemporaryFile(UniqueFd file, UniqueFd lock, UniqueFd at, std::string name, std::string folder,
                             std::string base)
    : file_(std::move(file)),
      lock_(std::move(lock)),
      at_(std::move(at)),
      name_(std::move(name)),
      folder_(std::move(folder)),
      base_(std::move(base)) {}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : file_(std::move(other.file_)),
      lock_(std::move(other.lock_)),
      at_(std::move(other.at_)),
      name_(std::exchange(other.name_, {})),
      folder_(std::move(other.folder_)),
      base_(std::move(other.base_)) {}

TemporaryFile::~TemporaryFile() {
  static_cast<void>(file_.close());
  if (!name_.empty()) {
    static_cast<void>(remove_at(at(), name_));
    forget(at(), name_);
  }
}

int TemporaryFile::at() const {
  return at_.is_open() ? at_.get() : AT_FDCWD;
}

namespace {

// The name a temporary's names start with: the destination's, cut to leave
// room for the rest.
std::string base_of(std::string name) {
  if (name.size() > kMaxNameBytes) name.resize(kMaxNameBytes);
  return name;
}

// A new temporary's descriptors, and its name when it has one.
struct Made {
  UniqueFd file;
  UniqueFd lock;
  std::string name;
};

std::expected<Made, OsError> make_temporary(const Place& place, const std::string& base) {
  static_cast<void>(remove_abandoned_slots(place, base));
  auto unnamed = create_unnamed_at(place.at, place.folder, kTemporaryMode);
  if (!unnamed) return std::unexpected(unnamed.error());
  if (unnamed->is_open()) {
    // Nobody else can reach the file before its link: the lock cannot be held.
    static_cast<void>(try_lock(unnamed->get()));
    const int lock = ::fcntl(unnamed->get(), F_DUPFD_CLOEXEC, 0);
    if (lock < 0) return std::unexpected(OsError{errno});
    return Made{std::move(*unnamed), UniqueFd(lock), {}};
  }
  std::string name;
  auto created = with_fresh_name(place, base, [&](std::string candidate) {
    name = std::move(candidate);
    return create_named(place.at, name);
  });
  if (!created) return std::unexpected(created.error());
  return Made{std::move(created->first), std::move(created->second), std::move(name)};
}

}  // namespace

std::expected<TemporaryFile, OsError> TemporaryFile::create(const std::string& target) {
  std::string base = base_of(std::filesystem::path(target).filename().string());
  std::string folder = folder_of(target);
  auto made = make_temporary(Place{AT_FDCWD, folder}, base);
  if (!made) return std::unexpected(made.error());
  return TemporaryFile(std::move(made->file), std::move(made->lock), {}, std::move(made->name),
                       std::move(folder), std::move(base));
}

std::expected<TemporaryFile, OsError> TemporaryFile::create_in(int folder, const std::string& name) {
  // Held by the file itself: its names stay relative to this folder for as
  // long as it lives, whatever becomes of the caller's descriptor.
  const int held = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (held < 0) return std::unexpected(OsError{errno});
  UniqueFd at(held);
  std::string here = ".";
  std::string base = base_of(name);
  auto made = make_temporary(Place{at.get(), here}, base);
  if (!made) return std::unexpected(made.error());
  return TemporaryFile(std::move(made->file), std::move(made->lock), std::move(at), std::move(made->name),
                       std::move(here), std::move(base));
}

std::expected<bool, OsError> TemporaryFile::link_as(const std::string& target) {
  if (!name_.empty()) return false;
  auto linked = make_live(at(), {}, [&] { return link_unnamed(lock_.get(), at(), target); });
  if (linked) return true;
  if (linked.error().os_errno == EEXIST) return false;
  return std::unexpected(linked.error());
}

std::expected<void, OsError> TemporaryFile::link() {
  if (!name_.empty()) return {};
  std::string name;
  auto linked = with_fresh_name(Place{at(), folder_}, base_, [&](std::string candidate) {
    name = std::move(candidate);
    return make_live(at(), name, [&] { return link_unnamed(lock_.get(), at(), name); });
  });
  if (linked) name_ = std::move(name);
  return linked;
}

std::expected<void, OsError> TemporaryFile::rename_over(const std::string& target) {
  if (name_.empty()) return std::unexpected(OsError{ENOENT});
  if (auto renamed = rename_at(at(), name_, target); !renamed) return renamed;
  forget(at(), name_);
  name_.clear();
  return {};
}

std::expected<void, OsError> TemporaryFile::flush_folder() const {
  return sync_folder_at(at(), folder_);
}

void discard_temporaries_in_flight() noexcept {
  LiveNames& live = live_names();
  const std::scoped_lock lock(live.mutex);
  live.discarded = true;
  for (const auto& [at, name] : live.names) ::unlinkat(at, name.c_str(), 0);
  live.names.clear();
}

}  // namespace zyr::files
