// FileReplacement as another local user and an operator would meet it: the
// temporary file's rights, links planted in shared folders, files and folders
// the agent may not write.

#include "util/replace_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/as_user.hpp"
#include "support/foreign_holder.hpp"
#include "support/held_folder.hpp"
#include "support/temp_dir.hpp"
#include "support/umask.hpp"
#include "util/commit_fence.hpp"

namespace zyr::files {
namespace {

namespace fs = std::filesystem;
using zyr::testing::ForeignHolder;
using zyr::testing::held_folder;
using zyr::testing::kNobodyGid;
using zyr::testing::kNobodyUid;
using zyr::testing::read_file;
using zyr::testing::run_as_user;
using zyr::testing::TempDir;
using zyr::testing::Umask;
using zyr::testing::write_file;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names in `folder` other than `keep`: a left-behind temporary file shows here.
std::vector<std::string> others_in(const fs::path& folder, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename() != keep) names.push_back(entry.path().filename().string());
  }
  return names;
}

// Every temporary name of `name` in `folder` taken by a file that a live
// writer holds locked, as a writer of ours does; their descriptors, fewer
// when one could not be made.
std::vector<int> hold_every_temporary_name(const fs::path& folder, const std::string& name) {
  std::vector<int> writers;
  for (int slot = 0; slot < 8; ++slot) {
    const fs::path held = folder / ("." + name + ".zyr-tmp-" + std::to_string(slot));
    write_file(held, "partial");
    const int writer = ::open(held.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer < 0 || ::flock(writer, LOCK_EX) != 0) {
      ADD_FAILURE() << "cannot hold " << held << ": " << std::strerror(errno);
      if (writer >= 0) ::close(writer);
      break;
    }
    writers.push_back(writer);
  }
  return writers;
}

TEST(FileReplacement, TemporaryIsOwnerOnlyUntilTheCommit) {
  struct Case {
    const char* name;
    mode_t mask;
    std::optional<mode_t> old_mode;  // absent: a new destination
    mode_t final_mode;
  };
  const Case cases[] = {
      {"replaced, no umask", 0, 0644, 0644},
      {"replaced under umask 022", 022, 0644, 0644},
      {"new under umask 022", 022, std::nullopt, 0644},
      {"new, no umask", 0, std::nullopt, 0666},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Umask mask(c.mask);
    TempDir dir;
    const fs::path target = dir / "report.csv";
    if (c.old_mode) {
      write_file(target, "old");
      ::chmod(target.c_str(), *c.old_mode);
    }
    auto replacement = FileReplacement::begin(target.string(), {});
    ASSERT_TRUE(replacement.has_value()) << replacement.error().display();
    struct stat temporary {};
    ASSERT_EQ(::fstat(replacement->fd(), &temporary), 0);
    EXPECT_EQ(temporary.st_mode & 07777, 0600u);
    ASSERT_TRUE(write_all(replacement->fd(), std::string_view("new")).has_value());
    ASSERT_TRUE(replacement->commit().has_value());

    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), c.final_mode);
    EXPECT_TRUE(others_in(dir.path(), "report.csv").empty());
  }
}

TEST(FileReplacement, NewFileTakesTheRequestedModeUnderTheUmask) {
  const Umask mask(022);
  TempDir dir;
  ReplaceOptions shared;
  ReplaceOptions private_file;
  private_file.new_file_mode = 0600;
  ASSERT_TRUE(replace_file((dir / "shared").string(), "a", shared).has_value());
  ASSERT_TRUE(replace_file((dir / "private").string(), "b", private_file).has_value());
  EXPECT_EQ(mode_of(dir / "shared"), 0644u);
  EXPECT_EQ(mode_of(dir / "private"), 0600u);
}

TEST(FileReplacement, DroppedWithoutCommitLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  write_file(dir / "keep", "old");
  {
    auto replacement = FileReplacement::begin((dir / "keep").string(), {});
    ASSERT_TRUE(replacement.has_value());
    ASSERT_TRUE(write_all(replacement->fd(), std::string_view("partial")).has_value());
  }
  EXPECT_EQ(read_file(dir / "keep"), "old");
  EXPECT_TRUE(others_in(dir.path(), "keep").empty());
}

// A link in a folder like /tmp, planted by another user, must not aim the
// agent's write at a file of that user's choosing (here one only root may write).
TEST(FileReplacement, FollowsALinkOnlyWhereTheKernelWould) {
  if (!zyr::testing::running_as_root()) GTEST_SKIP() << "planting another user's link needs root";
  struct Case {
    const char* name;
    mode_t folder_mode;
    uid_t folder_owner;
    uid_t link_owner;
    bool followed;
  };
  const Case cases[] = {
      {"another user's link in a sticky shared folder", 01777, 0, kNobodyUid, false},
      {"own link in a sticky shared folder", 01777, 0, 0, true},
      {"the folder owner's link", 01777, kNobodyUid, kNobodyUid, true},
      {"another user's link in a folder that is not sticky", 0777, 0, kNobodyUid, true},
      {"another user's link in a sticky folder others cannot write", 01755, 0, kNobodyUid, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chown(shared.c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.folder_mode), 0);
    const fs::path victim = dir / "victim";
    write_file(victim, "precious");
    const fs::path link = shared / "out.txt";
    fs::create_symlink(victim, link);
    ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);

    const auto replaced = replace_file(link.string(), "delivered", {});
    if (c.followed) {
      ASSERT_TRUE(replaced.has_value()) << replaced.error().display();
      EXPECT_EQ(read_file(victim), "delivered");
    } else {
      ASSERT_FALSE(replaced.has_value());
      EXPECT_EQ(replaced.error().kind, ReplaceError::Kind::UnsafeLink);
      EXPECT_EQ(replaced.error().display(), "refusing to follow symbolic link " + link.string() +
                                                ": it belongs to another user and lies in a sticky, "
                                                "world-writable folder");
      EXPECT_EQ(read_file(victim), "precious");
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(others_in(shared, "out.txt").empty());
  }
}

// The agent as an ordinary user: a folder it may not write holding a file it
// may, and a file it may not write in a folder it may.
TEST(FileReplacement, WhatTheUserMayWriteDecides) {
  if (!zyr::testing::running_as_root()) GTEST_SKIP() << "switching to another user needs root";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path locked = dir / "locked";  // root's folder: no new file in it
  fs::create_directory(locked);
  ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
  const fs::path writable_file = locked / "feed.xml";
  write_file(writable_file, "old content, longer than the new");
  ASSERT_EQ(::chown(writable_file.c_str(), kNobodyUid, kNobodyGid), 0);
  struct stat before {};
  ASSERT_EQ(::stat(writable_file.c_str(), &before), 0);

  const fs::path own = dir / "own";  // the user's folder, with a read-only file
  fs::create_directory(own);
  ASSERT_EQ(::chown(own.c_str(), kNobodyUid, kNobodyGid), 0);
  const fs::path read_only = own / "config.toml";
  write_file(read_only, "kept");
  ASSERT_EQ(::chown(read_only.c_str(), kNobodyUid, kNobodyGid), 0);
  ASSERT_EQ(::chmod(read_only.c_str(), 0400), 0);

  const auto in_place = run_as_user(kNobodyUid, kNobodyGid, [&] {
    auto done = replace_file(writable_file.string(), "new", {});
    return done.has_value() ? 0 : done.error().os_errno;
  });
  EXPECT_EQ(in_place, 0);
  EXPECT_EQ(read_file(writable_file), "new");
  struct stat after {};
  ASSERT_EQ(::stat(writable_file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(others_in(locked, "feed.xml").empty());

  const auto refused = run_as_user(kNobodyUid, kNobodyGid, [&] {
    auto done = replace_file(read_only.string(), "changed", {});
    return done.has_value() ? 0 : done.error().os_errno;
  });
  EXPECT_EQ(refused, EACCES);
  EXPECT_EQ(read_file(read_only), "kept");
  EXPECT_TRUE(others_in(own, "config.toml").empty());
}

// A file the agent may write but not give back to its owner (here: another
// user's file in the agent's own folder, as root would meet it on an NFS export
// with root_squash) is not taken from that owner: the replacement is refused.
TEST(FileReplacement, AnOwnerThatCannotBeKeptRefusesTheReplacement) {
  if (!zyr::testing::running_as_root()) GTEST_SKIP() << "switching to another user needs root";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path own = dir / "own";
  fs::create_directory(own);
  ASSERT_EQ(::chown(own.c_str(), kNobodyUid, kNobodyGid), 0);
  const fs::path shared = own / "report.csv";  // root's, writable by all
  write_file(shared, "old");
  ASSERT_EQ(::chmod(shared.c_str(), 0666), 0);
  const std::string expected =
      "cannot keep the owner 0:0 of " + shared.string() + ": Operation not permitted (os error 1)";

  for (const bool part_file : {false, true}) {
    SCOPED_TRACE(part_file ? "PartFile" : "FileReplacement");
    const auto status = run_as_user(kNobodyUid, kNobodyGid, [&] {
      std::expected<void, ReplaceError> done;
      if (part_file) {
        auto part = PartFile::open((own / "report.csv.part").string());
        if (!part) return 3;
        static_cast<void>(write_all(part->fd(), std::string_view("new")));
        done = part->commit_over(shared.string());
        ::unlink((own / "report.csv.part").c_str());
      } else {
        done = replace_file(shared.string(), "new", {});
      }
      if (done) return 1;
      return done.error().kind == ReplaceError::Kind::OwnerNotKept && done.error().display() == expected ? 0
                                                                                                         : 2;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(shared), "old");
    struct stat after {};
    ASSERT_EQ(::stat(shared.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_TRUE(others_in(own, "report.csv").empty());
  }
}

// A temporary file whose writer is gone (killed, or its machine lost power)
// is removed by the next replacement of the same destination, whichever of
// the destination's names it took; one whose writer still holds it locked, or
// that belongs to another destination, stays.
TEST(FileReplacement, RemovesTheTemporariesOfWritersThatAreGone) {
  TempDir dir;
  write_file(dir / "report.csv", "old");
  const fs::path abandoned = dir / ".report.csv.zyr-tmp-0";
  const fs::path abandoned_later = dir / ".report.csv.zyr-tmp-5";
  const fs::path live = dir / ".report.csv.zyr-tmp-1";
  const fs::path other = dir / ".summary.csv.zyr-tmp-0";
  for (const auto& path : {abandoned, abandoned_later, live, other}) write_file(path, "partial");
  const int writer = ::open(live.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);

  ASSERT_TRUE(replace_file((dir / "report.csv").string(), "new", {}).has_value());
  EXPECT_EQ(read_file(dir / "report.csv"), "new");
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_FALSE(fs::exists(abandoned_later));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(other));
  ::close(writer);
}

// Every name a temporary of the destination may take is held by a live
// writer: the replacement fails before its rename (a name the next replacement
// would not look up could outlive a crash), and succeeds once one is free.
TEST(FileReplacement, EveryNameHeldByALiveWriterRefusesTheReplacement) {
  TempDir dir;
  write_file(dir / "report.csv", "old");
  const std::vector<int> writers = hold_every_temporary_name(dir.path(), "report.csv");
  ASSERT_EQ(writers.size(), 8u);

  const auto refused = replace_file((dir / "report.csv").string(), "new", {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().os_errno, EBUSY);
  EXPECT_EQ(refused.error().display(),
            "every temporary name of " + (dir / "report.csv").string() +
                " is held by a live writer: Device or resource busy (os error 16)");
  EXPECT_EQ(read_file(dir / "report.csv"), "old");

  ::close(writers[6]);
  ASSERT_TRUE(replace_file((dir / "report.csv").string(), "new", {}).has_value());
  EXPECT_EQ(read_file(dir / "report.csv"), "new");
  EXPECT_FALSE(fs::exists(dir / ".report.csv.zyr-tmp-6"));
  for (std::size_t slot = 0; slot < writers.size(); ++slot) {
    if (slot != 6) ::close(writers[slot]);
  }
}

// The eight names a temporary of `file` takes first.
std::vector<std::string> temporary_names(const std::string& file) {
  std::vector<std::string> names;
  for (int slot = 0; slot < 8; ++slot) names.push_back("." + file + ".zyr-tmp-" + std::to_string(slot));
  return names;
}

// A landing folder every user may write, as /tmp is: sticky, 1777.
fs::path shared_folder(const TempDir& dir) {
  EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path shared = dir / "landing";
  fs::create_directory(shared);
  EXPECT_EQ(::chmod(shared.c_str(), 01777), 0);
  return shared;
}

// What a file at a name is: its node and owner (not following a link), and
// its content when it is a regular file.
struct Seen {
  ino_t inode = 0;
  uid_t owner = 0;
  mode_t type = 0;
  std::string content;
  bool operator==(const Seen&) const = default;
  friend void PrintTo(const Seen& seen, std::ostream* out) {
    *out << "inode " << seen.inode << ", owner " << seen.owner << ", type " << std::oct << seen.type
         << std::dec << ", content \"" << seen.content << '"';
  }
};

Seen seen_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_uid, st.st_mode & S_IFMT, S_ISREG(st.st_mode) ? read_file(path) : std::string()};
}

// Another user holding every name a temporary of the destination would take,
// each locked, never blocks a delivery: new destinations and replacements,
// one after another, all go through, and the other user's files stay as they
// were.
TEST(FileReplacement, AnotherUsersLockedFilesAtTheTemporaryNamesNeverBlockIt) {
  if (!zyr::testing::running_as_root()) GTEST_SKIP() << "another user's files need root";
  TempDir dir;
  const fs::path shared = shared_folder(dir);
  const auto names = temporary_names("report.csv");
  const ForeignHolder holder(shared, names);
  ASSERT_TRUE(holder.ready());
  std::vector<Seen> before;
  for (const auto& name : names) before.push_back(seen_at(shared / name));
  ASSERT_EQ(before[0].owner, kNobodyUid);
  ASSERT_EQ(before[0].content, "theirs\n");

  for (const std::string content : {"first, new", "second, a replacement", "third"}) {
    SCOPED_TRACE(content);
    const auto delivered = replace_file((shared / "report.csv").string(), content, {});
    ASSERT_TRUE(delivered.has_value()) << delivered.error().display();
    EXPECT_EQ(read_file(shared / "report.csv"), content);
  }
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(seen_at(shared / names[i]), before[i]) << names[i];
  EXPECT_EQ(others_in(shared, "report.csv").size(), names.size());
}

// Whatever is not ours at the temporary names (another user's unlocked file, a
// link, a FIFO, a second name of another file) is passed over: never followed,
// opened or removed, for a new destination and a replacement alike.
TEST(FileReplacement, WhatIsNotOursAtTheTemporaryNamesIsLeftAlone) {
  struct Case {
    const char* name;
    bool needs_root;
    void (*plant)(const fs::path& at, const fs::path& victim);
  };
  const Case cases[] = {
      {"another user's unlocked files", true,
       [](const fs::path& at, const fs::path&) {
         write_file(at, "theirs");
         ASSERT_EQ(::chown(at.c_str(), kNobodyUid, kNobodyGid), 0);
       }},
      {"links to a file of ours", false,
       [](const fs::path& at, const fs::path& victim) { fs::create_symlink(victim, at); }},
      {"dangling links", false,
       [](const fs::path& at, const fs::path& victim) {
         fs::create_symlink(victim.string() + ".missing", at);
       }},
      {"FIFOs", false, [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
      {"second names of a file of ours", false,
       [](const fs::path& at, const fs::path& victim) { fs::create_hard_link(victim, at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !zyr::testing::running_as_root()) continue;
    TempDir dir;
    const fs::path victim = dir / "victim";
    write_file(victim, "precious");
    const fs::path shared = dir / "out";
    fs::create_directory(shared);
    const auto names = temporary_names("report.csv");
    for (const auto& name : names) c.plant(shared / name, victim);
    std::vector<Seen> before;
    for (const auto& name : names) before.push_back(seen_at(shared / name));

    for (const std::string content : {"new", "replaced"}) {
      const auto delivered = replace_file((shared / "report.csv").string(), content, {});
      ASSERT_TRUE(delivered.has_value()) << delivered.error().display();
      EXPECT_EQ(read_file(shared / "report.csv"), content);
    }
    EXPECT_EQ(read_file(victim), "precious");
    for (std::size_t i = 0; i < names.size(); ++i)
      EXPECT_EQ(seen_at(shared / names[i]), before[i]) << names[i];
    EXPECT_EQ(others_in(shared, "report.csv").size(), names.size());
  }
}

// The commit is the point of no return: a fence closed before it keeps it from
// beginning (the old file stays), and one closed after it tells that the
// destination is the new file.
// Every step goes through the folder's descriptor: once the folder is held,
// another folder (or a link to one) put at its name gets nothing, and the
// replacement keeps the path form's rights and modes.
TEST(FileReplacementInAFolder, WritesThroughTheFolderHeldOpenWhateverItsNameBecomes) {
  struct Case {
    const char* name;
    std::optional<mode_t> old_mode;  // absent: a new destination
    mode_t new_file_mode;
    mode_t final_mode;
  };
  const Case cases[] = {
      {"new", std::nullopt, 0600, 0600},
      {"new, 0644 under umask 022", std::nullopt, 0644, 0644},
      {"replaced, its mode kept", 0640, 0600, 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Umask mask(022);
    TempDir dir;
    fs::create_directory(dir / "own");
    if (c.old_mode) {
      write_file(dir / "own" / "config.toml", "old");
      ASSERT_EQ(::chmod((dir / "own" / "config.toml").c_str(), *c.old_mode), 0);
    }
    const CheckedFolder folder = held_folder(dir / "own");
    fs::rename(dir / "own", dir / "moved");
    fs::create_directory(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "own");

    ReplaceOptions options;
    options.new_file_mode = c.new_file_mode;
    auto replacement = FileReplacement::begin(folder, "config.toml", options);
    ASSERT_TRUE(replacement.has_value()) << replacement.error().display();
    struct stat temporary {};
    ASSERT_EQ(::fstat(replacement->fd(), &temporary), 0);
    EXPECT_EQ(temporary.st_mode & 07777, 0600u);
    ASSERT_TRUE(write_all(replacement->fd(), std::string_view("new")).has_value());
    ASSERT_TRUE(replacement->commit().has_value());

    EXPECT_EQ(read_file(dir / "moved" / "config.toml"), "new");
    EXPECT_EQ(mode_of(dir / "moved" / "config.toml"), c.final_mode);
    EXPECT_TRUE(others_in(dir / "moved", "config.toml").empty());
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  }
}

TEST(FileReplacementInAFolder, RefusesALinkAtTheNameAndNamesThatAreNoFile) {
  TempDir dir;
  write_file(dir / "target", "old");
  fs::create_symlink(dir / "target", dir / "link");
  fs::create_directory(dir / "folder");
  const CheckedFolder folder = held_folder(dir.path());
  struct Case {
    const char* name;
    int os_errno;
  };
  for (const Case& c : {Case{"link", ELOOP}, Case{"folder", EISDIR}, Case{"", ENOENT}, Case{".", EISDIR},
                        Case{"..", EISDIR}, Case{"folder/inside", EINVAL}}) {
    SCOPED_TRACE(c.name);
    const auto refused = replace_file(folder, c.name, "new", {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().os_errno, c.os_errno);
  }
  EXPECT_EQ(read_file(dir / "target"), "old");
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
}

// The temporary names are looked up, removed and taken in the folder held.
TEST(FileReplacementInAFolder, RemovesAbandonedTemporariesAndRefusesWhenEveryNameIsLive) {
  TempDir dir;
  write_file(dir / "zyr-agent.pid", "old");
  const fs::path abandoned = dir / ".zyr-agent.pid.zyr-tmp-0";
  write_file(abandoned, "partial");
  const CheckedFolder folder = held_folder(dir.path());
  ASSERT_TRUE(replace_file(folder, "zyr-agent.pid", "new", {}).has_value());
  EXPECT_EQ(read_file(dir / "zyr-agent.pid"), "new");
  EXPECT_FALSE(fs::exists(abandoned));

  const std::vector<int> writers = hold_every_temporary_name(dir.path(), "zyr-agent.pid");
  ASSERT_EQ(writers.size(), 8u);
  const auto refused = replace_file(folder, "zyr-agent.pid", "newer", {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "every temporary name of " + (dir / "zyr-agent.pid").string() +
                " is held by a live writer: Device or resource busy (os error 16)");
  EXPECT_EQ(read_file(dir / "zyr-agent.pid"), "new");
  for (const int writer : writers) ::close(writer);
}

TEST(CommitFence, StopsACommitNotBegunAndTellsOfOneThatPlacedItsFile) {
  TempDir dir;
  write_file(dir / "dest", "old");
  {
    CommitFence fence;
    auto replacement = FileReplacement::begin((dir / "dest").string(), {});
    ASSERT_TRUE(replacement.has_value());
    ASSERT_TRUE(write_all(replacement->fd(), std::string_view("new")).has_value());
    EXPECT_FALSE(fence.close());
    const auto committed = replacement->commit();
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().kind, ReplaceError::Kind::Stopped);
  }
  EXPECT_EQ(read_file(dir / "dest"), "old");
  EXPECT_TRUE(others_in(dir.path(), "dest").empty());
  {
    CommitFence fence;
    ASSERT_TRUE(replace_file((dir / "dest").string(), "new", {}).has_value());
    EXPECT_TRUE(fence.close());
  }
  EXPECT_EQ(read_file(dir / "dest"), "new");
  // Without a fence, nothing stops a commit.
  EXPECT_TRUE(replace_file((dir / "dest").string(), "newer", {}).has_value());
}

// PartFile: the receiver's "<name>.part", left in place whatever happens.

std::string write_part(PartFile& part, std::string_view bytes) {
  EXPECT_TRUE(write_all(part.fd(), bytes));
  return std::string(bytes);
}

TEST(PartFile, IsCreatedOwnerOnlyAndTruncatedWhenItExists) {
  TempDir temp;
  const fs::path path = temp / "file.part";
  {
    auto part = PartFile::open(path.string());
    ASSERT_TRUE(part) << part.error().display();
    write_part(*part, "a long first attempt");
  }
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_file(path), "a long first attempt");
  auto again = PartFile::open(path.string());
  ASSERT_TRUE(again) << again.error().display();
  write_part(*again, "short");
  EXPECT_EQ(read_file(path), "short");
}

TEST(PartFile, RefusesALinkOrAFifoUnderItsName) {
  TempDir temp;
  write_file(temp / "victim", "precious");
  fs::create_symlink(temp / "victim", temp / "link.part");
  const auto link = PartFile::open((temp / "link.part").string());
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().os_errno, ELOOP);
  EXPECT_EQ(read_file(temp / "victim"), "precious");

  ASSERT_EQ(::mkfifo((temp / "fifo.part").c_str(), 0600), 0);
  const auto fifo = PartFile::open((temp / "fifo.part").string());
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().os_errno, ENXIO);

  fs::create_directory(temp / "folder.part");
  EXPECT_FALSE(PartFile::open((temp / "folder.part").string()));
}

TEST(PartFile, LeavesAFileOfAnotherUserOrWithAnotherNameUntouched) {
  TempDir temp;
  write_file(temp / "victim", "precious");
  ASSERT_EQ(::link((temp / "victim").c_str(), (temp / "linked.part").c_str()), 0);
  const auto linked = PartFile::open((temp / "linked.part").string());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().os_errno, EPERM);
  EXPECT_EQ(read_file(temp / "victim"), "precious");

  if (!zyr::testing::running_as_root()) GTEST_SKIP() << "only root can give a file to another user";
  write_file(temp / "planted.part", "theirs");
  ASSERT_EQ(::chown((temp / "planted.part").c_str(), kNobodyUid, kNobodyGid), 0);
  const auto planted = PartFile::open((temp / "planted.part").string());
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().os_errno, EPERM);
  EXPECT_EQ(read_file(temp / "planted.part"), "theirs");
}

TEST(PartFile, ReplacesTheDestinationAndTakesItsMode) {
  TempDir temp;
  write_file(temp / "dest", "old content");
  ASSERT_EQ(::chmod((temp / "dest").c_str(), 0644), 0);
  auto part = PartFile::open((temp / "dest.part").string());
  ASSERT_TRUE(part);
  write_part(*part, "new");
  ASSERT_TRUE(part->commit_over((temp / "dest").string()));
  EXPECT_EQ(read_file(temp / "dest"), "new");
  EXPECT_EQ(mode_of(temp / "dest"), 0644u);
  EXPECT_FALSE(fs::exists(temp / "dest.part"));
}

TEST(PartFile, ANewDestinationIsMadeAsOpenWith0666Would) {
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const Umask umask(mask);
    TempDir temp;
    auto part = PartFile::open((temp / "dest.part").string());
    ASSERT_TRUE(part);
    EXPECT_EQ(mode_of(temp / "dest.part"), 0600u);  // while it is received
    write_part(*part, "x");
    ASSERT_TRUE(part->commit_over((temp / "dest").string()));
    EXPECT_EQ(mode_of(temp / "dest"), 0666u & ~mask);
  }
}

TEST(PartFile, AFolderDestinationFailsUntouchedAndThePartStays) {
  TempDir temp;
  fs::create_directory(temp / "dest");
  write_file(temp / "dest" / "inside", "kept");
  auto part = PartFile::open((temp / "dest.part").string());
  ASSERT_TRUE(part);
  write_part(*part, "data");
  const auto placed = part->commit_over((temp / "dest").string());
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().os_errno, EISDIR);
  EXPECT_EQ(read_file(temp / "dest" / "inside"), "kept");
  EXPECT_EQ(read_file(temp / "dest.part"), "data");
}

TEST(PartFile, AFailedRenameLeavesBothFiles) {
  TempDir temp;
  auto part = PartFile::open((temp / "dest.part").string());
  ASSERT_TRUE(part);
  write_part(*part, "data");
  const auto placed = part->commit_over((temp / "missing" / "dest").string());
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().step, ReplaceError::Step::Rename);
  EXPECT_EQ(placed.error().os_errno, ENOENT);
  EXPECT_EQ(read_file(temp / "dest.part"), "data");
}

TEST(PartFile, ALinkAtTheDestinationIsReplacedNotFollowed) {
  TempDir temp;
  write_file(temp / "victim", "precious");
  fs::create_symlink(temp / "victim", temp / "dest");
  auto part = PartFile::open((temp / "dest.part").string());
  ASSERT_TRUE(part);
  write_part(*part, "pushed");
  ASSERT_TRUE(part->commit_over((temp / "dest").string()));
  EXPECT_FALSE(fs::is_symlink(temp / "dest"));
  EXPECT_EQ(read_file(temp / "dest"), "pushed");
  EXPECT_EQ(read_file(temp / "victim"), "precious");
}

}  // namespace
}  // namespace zyr::files
