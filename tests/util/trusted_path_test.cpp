// The checks a path passes before the agent trusts it, on real folders and
// files; another owner through root's chown and a switch to nobody.

#include "util/trusted_path.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/as_user.hpp"
#include "support/captured_log.hpp"
#include "support/private_accounts.hpp"
#include "support/temp_dir.hpp"
#include "util/paths.hpp"

namespace zyr::files {
namespace {

namespace fs = std::filesystem;
using zyr::testing::CapturedLog;
using zyr::testing::kNobodyGid;
using zyr::testing::kNobodyUid;
using zyr::testing::TempDir;

// Tests for the trust checks on real temporary folders and files. Each test builds a tree with
// chosen modes, owners and links, calls secure_own_folder, secure_own_file, secure_file_place,
// check_folders_above or open_own_file_in, and asserts three things: whether the result is
// trusted, the exact refusal text, and the mode left on disk. Log lines written under kTarget are
// compared whole, so both a missing line and an extra one fail. Cases that give a path to another
// owner skip unless running as root. Group cases run the check as a private test account through
// verdict_as, which brings the refusal text back through a pipe.
constexpr std::string_view kTarget = "test";

// Reports a path's permission bits for comparison with expected modes.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  // lstat does not follow a final link, so a link's own mode would be read here; the tests call it
  // only on real folders and files.
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  // The 07777 mask drops the file-type bits but keeps the set-id and sticky bits, so a sticky
  // shared folder compares equal to 01777.
  return info.st_mode & 07777;
}

// Each case makes a fresh subject, sets its mode, secures it and checks the mode afterwards and at
// most one log line. Closing::All removes group and other read and write. Closing::Writable acts
// only when group or others may write. Closing::None changes nothing. Folders close to 0700 and
// files to 0600. Exposure to reading logs at INFO and exposure to writing logs at WARN.
TEST(TrustedPath, OwnPathsAreClosedAsAskedWithOneLine) {
  struct Case {
    std::string name;
    bool folder;
    mode_t mode;
    Closing closing;
    mode_t after;
    // std::nullopt means the check must log nothing at all for this case.
    std::optional<std::string> line;  // "LEVEL message" with {} for the path
  };
  // The sticky 01777 case shows that a sticky bit does not excuse the agent's own folder: it is
  // still closed to 0700 and the sticky bit goes with it.
  const std::vector<Case> cases = {
      {"private folder", true, 0700, Closing::All, 0700, std::nullopt},
      {"readable folder, all", true, 0755, Closing::All, 0700,
       "INFO {} could be read by group or others (mode 0755); closed to 0700"},
      {"writable folder, all", true, 0775, Closing::All, 0700,
       "WARN {} could be written by group or others (mode 0775); closed to 0700"},
      {"readable folder, writing", true, 0755, Closing::Writable, 0755, std::nullopt},
      {"sticky shared folder of ours", true, 01777, Closing::Writable, 0700,
       "WARN {} could be written by group or others (mode 1777); closed to 0700"},
      {"readable file, all", false, 0644, Closing::All, 0600,
       "INFO {} could be read by group or others (mode 0644); closed to 0600"},
      {"writable file, writing", false, 0664, Closing::Writable, 0600,
       "WARN {} could be written by group or others (mode 0664); closed to 0600"},
      {"readable file, writing", false, 0644, Closing::Writable, 0644, std::nullopt},
      {"writable file, nothing", false, 0666, Closing::None, 0666, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "subject";
    if (c.folder) {
      fs::create_directory(path);
    } else {
      zyr::testing::write_file(path, "x");
    }
    // chmod after creation sets the exact mode, which the umask would otherwise trim.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const CapturedLog log;
    if (c.folder) {
      const auto secured = secure_own_folder(path.string(), c.closing, kTarget);
      // A failure shows the refusal text, so a broken case names its reason.
      ASSERT_TRUE(secured.has_value()) << secured.error().display();
    } else {
      const auto secured = secure_own_file(path.string(), c.closing, Links::Refuse, kTarget);
      ASSERT_TRUE(secured.has_value()) << secured.error().display();
    }
    EXPECT_EQ(mode_of(path), c.after);
    std::vector<std::string> expected;
    // fmt::runtime is needed because the case's text is not a compile-time format string; its {}
    // takes the subject's path.
    if (c.line) expected.push_back(fmt::format(fmt::runtime(*c.line), path.string()));
    EXPECT_EQ(log.lines_of(kTarget), expected);
  }
}

// Absence is not an error. A missing path, or a path below a plain file, succeeds without a
// refusal from all three checks.
TEST(TrustedPath, MissingPathsAndLinks) {
  TempDir dir;
  const fs::path missing = dir / "missing";
  EXPECT_TRUE(secure_own_folder(missing.string(), Closing::All, kTarget).has_value());
  EXPECT_TRUE(secure_own_file(missing.string(), Closing::All, Links::Refuse, kTarget).has_value());
  EXPECT_TRUE(check_folders_above((missing / "deeper" / "file").string()).has_value());
  zyr::testing::write_file(dir / "plain", "x");
  EXPECT_TRUE(secure_own_folder((dir / "plain" / "below").string(), Closing::All, kTarget).has_value());
  EXPECT_TRUE(
      secure_own_file((dir / "plain" / "below").string(), Closing::All, Links::Refuse, kTarget).has_value());
  EXPECT_TRUE(check_folders_above((dir / "plain" / "below").string()).has_value());

  // The target is 0664, so it is writable by its group and Closing::Writable would close it if
  // reached.
  zyr::testing::write_file(dir / "target", "x");
  ASSERT_EQ(::chmod((dir / "target").c_str(), 0664), 0);
  fs::create_symlink(dir / "target", dir / "link");
  const auto refused = secure_own_file((dir / "link").string(), Closing::Writable, Links::Refuse, kTarget);
  // With Links::Refuse a final symbolic link is refused before anything is changed.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "Refusing to use " + (dir / "link").string() + ": it is a symbolic link");
  // The refusal left the link's target untouched.
  EXPECT_EQ(mode_of(dir / "target"), 0664u);
  // With Links::Follow the same link is followed and its target is closed from 0664 to 0600.
  EXPECT_TRUE(
      secure_own_file((dir / "link").string(), Closing::Writable, Links::Follow, kTarget).has_value());
  EXPECT_EQ(mode_of(dir / "target"), 0600u);
}

// Only the others-write bit without the sticky bit is refused in a folder above. 0757 and 0777 are
// refused; 0755, 01777 and 01770 pass.
TEST(TrustedPath, FoldersAboveThatOthersMayWriteMustBeSticky) {
  struct Case {
    mode_t mode;
    bool trusted;
  };
  for (const Case& c :
       {Case{0755, true}, Case{0757, false}, Case{01777, true}, Case{01770, true}, Case{0777, false}}) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    // fs::canonical makes the folder string the walk reports equal above.string(), which the
    // expected text uses.
    const fs::path above = fs::canonical(dir.path()) / "above";
    fs::create_directories(above / "own");
    ASSERT_EQ(::chmod(above.c_str(), c.mode), 0);
    const auto checked = check_folders_above((above / "own" / "file").string());
    EXPECT_EQ(checked.has_value(), c.trusted);
    if (!checked) {
      // The mode is printed as four octal digits, for example 0757. The owner is "name (uid N)",
      // with "?" when the name lookup returns nothing.
      EXPECT_EQ(checked.error().display(),
                fmt::format("Refusing to use {0}: other users may write to the folder {1} above it (mode "
                            "{2:04o}, owner {3}); take their write permission away (chmod go-w {1}) or make "
                            "it sticky (chmod +t {1})",
                            (above / "own" / "file").string(), above.string(), c.mode,
                            fmt::format("{} (uid {})", zyr::paths::user_name(::geteuid()).value_or("?"),
                                        ::geteuid())));
    }
    // The modes of the folders above are not the agent's to change.
    EXPECT_EQ(mode_of(above), c.mode);
  }
}

// The walk follows each link by reading it: the folder that holds the link and
// the folders on the target's way are checked, and a folder a link names is
// never closed.
TEST(TrustedPath, LinksAreWalkedAndTheirTargetsKept) {
  // Canonical root, so the folder the walk reports can be compared as a string.
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "loose" / "inner");
  ASSERT_EQ(::chmod((root / "loose").c_str(), 0777), 0);
  fs::create_directories(root / "safe");
  // safe is private, but the link leads into loose, which is 0777.
  fs::create_directory_symlink(root / "loose" / "inner", root / "safe" / "to-loose");
  const auto through = check_folders_above((root / "safe" / "to-loose" / "file").string());
  ASSERT_FALSE(through.has_value());
  // The refusal names loose, a folder on the target's way, not the link's own folder safe.
  EXPECT_EQ(through.error().at, (root / "loose").string());

  fs::create_directories(root / "target");
  ASSERT_EQ(::chmod((root / "target").c_str(), 0755), 0);
  // A relative target is read against the folder holding the link, so "../target" is root/target.
  fs::create_directory_symlink("../target", root / "safe" / "own");
  EXPECT_TRUE(secure_own_folder((root / "safe" / "own").string(), Closing::All, kTarget).has_value());
  // Closing::All did not close the readable 0755 target, because it was reached through a link.
  EXPECT_EQ(mode_of(root / "target"), 0755u);
  ASSERT_EQ(::chmod((root / "target").c_str(), 0757), 0);
  const auto writable = secure_own_folder((root / "safe" / "own").string(), Closing::All, kTarget);
  ASSERT_FALSE(writable.has_value());
  // Once others may write the target, the refusal's place is LinkTarget and the mode stays 0757.
  EXPECT_EQ(writable.error().place, TrustError::Place::LinkTarget);
  EXPECT_EQ(mode_of(root / "target"), 0757u);

  // A link naming itself ends the walk with ELOOP in the error's os_errno.
  fs::create_symlink("loop", root / "safe" / "loop");
  const auto looped = check_folders_above((root / "safe" / "loop" / "file").string());
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(looped.error().os_errno, ELOOP);
}

// Missing::Create makes each missing folder on the way, every one at 0700, including the
// intermediate a and b.
TEST(TrustedPath, MissingFoldersAreMadeInsideTheCheckedOnes) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path wanted = root / "a" / "b" / "own";
  EXPECT_TRUE(secure_own_folder(wanted.string(), Closing::All, kTarget, Missing::Create).has_value());
  for (const fs::path& made : {root / "a", root / "a" / "b", wanted}) EXPECT_EQ(mode_of(made), 0700u) << made;

  zyr::testing::write_file(root / "file", "x");
  // A plain file where a folder must go makes creation fail. The text carries the OS message and
  // number, here ENOTDIR.
  const auto blocked =
      secure_own_folder((root / "file" / "own").string(), Closing::All, kTarget, Missing::Create);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().display(), "Failed to create folder " + (root / "file" / "own").string() +
                                           ": Not a directory (os error 20)");
}

// The files a command will use in its folder are judged before the folder is
// closed: a refusal among them leaves the folder as it was.
TEST(TrustedPath, FilesInTheFolderAreJudgedBeforeTheFolderChanges) {
  // A foreign file needs root's chown; otherwise the case is a link and runs for any user.
  struct Case {
    std::string name;
    bool foreign_file;  // else a link
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"a link at the store", false, "it is a symbolic link"},
      {"another user's store", true, "it belongs to another user, nobody (uid 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the case that needs root is skipped; the link case still runs unprivileged.
    if (c.foreign_file && !zyr::testing::running_as_root()) continue;
    TempDir dir;
    const fs::path folder = fs::canonical(dir.path()) / "zyr-agent";
    fs::create_directory(folder);
    // The folder is 01777, so the Closing::All call would close it if the files passed.
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    if (c.foreign_file) {
      zyr::testing::write_file(folder / "agent.db", "x");
      ASSERT_EQ(::chown((folder / "agent.db").c_str(), kNobodyUid, kNobodyGid), 0);
    } else {
      // The link dangles; Links::Refuse refuses it without needing a target.
      fs::create_symlink(dir / "elsewhere", folder / "agent.db");
    }
    // zyr-agent.pid does not exist; a missing file among the inside list does not cause a refusal.
    const std::vector<OwnFile> inside = {{"agent.db", Closing::None, Links::Refuse},
                                         {"zyr-agent.pid", Closing::Writable, Links::Refuse}};
    const auto refused = secure_own_folder(folder.string(), Closing::All, kTarget, Missing::Leave, inside);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "Refusing to use " + (folder / "agent.db").string() + ": " + c.refusal);
    // Still 01777: the refusal came before the folder was closed.
    EXPECT_EQ(mode_of(folder), 01777u);
  }
}

// A file followed through a link (the configuration) is judged by the link as
// well: in a folder of the agent's that others may still write, another
// user's link there names whatever they like, and closing its target would
// change another file.
TEST(TrustedPath, AnotherUsersLinkToAFollowedFileIsRefusedWhereOthersMayWrite) {
  // The case needs root, because nobody must own the planted link.
  if (!zyr::testing::running_as_root()) GTEST_SKIP() << "another user's link needs root";
  // Both an open 0777 folder and a sticky 01777 one are tried; either lets nobody plant a link.
  for (const mode_t mode : {0777, 01777}) {
    SCOPED_TRACE(fmt::format("{:04o}", mode));
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    // 0755 lets nobody search root to reach the folder, and keeps root itself from being the
    // folder refused.
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    const fs::path folder = root / "zyr-agent";
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    const fs::path target = root / "someone-elses.toml";
    zyr::testing::write_file(target, "x");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    // run_as_user returns the lambda's value, 0 when nobody's symlink call succeeded.
    const auto planted = zyr::testing::run_as_user(kNobodyUid, kNobodyGid, [&] {
      return ::symlink(target.c_str(), (folder / "config.toml").c_str()) == 0 ? 0 : 1;
    });
    ASSERT_EQ(planted, 0);
    // Links::Follow would follow config.toml, but the link's owner is judged first.
    const std::vector<OwnFile> inside = {{"config.toml", Closing::All, Links::Follow}};
    const auto refused = secure_own_folder(folder.string(), Closing::All, kTarget, Missing::Leave, inside);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "Refusing to use " + (folder / "config.toml").string() +
                                             ": it belongs to another user, nobody (uid 65534)");
    EXPECT_EQ(mode_of(folder), mode);
    // Neither the folder nor the file the link names was closed.
    EXPECT_EQ(mode_of(target), 0644u);
  }
}

// On success the result holds an optional checked folder carrying its path and an open descriptor.
TEST(TrustedPath, TheFolderComesBackOpenWithTheFilesClosedAfterIt) {
  TempDir dir;
  const fs::path folder = fs::canonical(dir.path()) / "zyr-agent";
  fs::create_directory(folder);
  // 0775 folder and 0664 pid file: both may be written by the group.
  ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
  zyr::testing::write_file(folder / "zyr-agent.pid", "1\n");
  ASSERT_EQ(::chmod((folder / "zyr-agent.pid").c_str(), 0664), 0);
  const CapturedLog log;
  // The files named inside are closed after the folder, and the log shows the folder's line first.
  const std::vector<OwnFile> inside = {{"zyr-agent.pid", Closing::Writable, Links::Refuse}};
  auto held = secure_own_folder(folder.string(), Closing::All, kTarget, Missing::Leave, inside);
  ASSERT_TRUE(held.has_value()) << held.error().display();
  ASSERT_TRUE(held->has_value());
  EXPECT_EQ((*held)->path, folder.string());
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "zyr-agent.pid"), 0600u);
  EXPECT_EQ(
      log.lines_of(kTarget),
      (std::vector<std::string>{
          "WARN " + folder.string() + " could be written by group or others (mode 0775); closed to 0700",
          "WARN " + (folder / "zyr-agent.pid").string() +
              " could be written by group or others (mode 0664); closed to 0600"}));
  // What is held is the folder that was checked, whatever its name leads to now.
  fs::rename(folder, dir / "moved");
  // A new folder now stands at the old name; the held descriptor must still refer to the moved
  // one.
  fs::create_directory(folder);
  struct stat held_info {};
  struct stat moved_info {};
  // fstat on the held descriptor and stat on the moved path are compared with same_file.
  ASSERT_EQ(::fstat((*held)->fd.get(), &held_info), 0);
  ASSERT_EQ(::stat((dir / "moved").c_str(), &moved_info), 0);
  EXPECT_TRUE(same_file(held_info, moved_info));

  // A missing folder without Missing::Create is success with an empty optional, not a refusal.
  const fs::path missing = fs::canonical(dir.path()) / "missing";
  const auto nothing = secure_own_folder(missing.string(), Closing::All, kTarget);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
  // With Missing::Create the same call returns a held folder, made at 0700.
  const auto made = secure_own_folder(missing.string(), Closing::All, kTarget, Missing::Create);
  ASSERT_TRUE(made.has_value() && made->has_value());
  EXPECT_EQ(mode_of(missing), 0700u);
}

// A file's place: the folder that holds it, reached as the walk reaches it.
TEST(TrustedPath, AFilesPlaceIsTheFolderThatHoldsItThroughItsLinks) {
  // secure_file_place returns the file's name and the checked folder that holds it.
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "real");
  fs::create_directories(root / "own");
  // The link dangles, because real/config.toml is never made; a file's place is found without the
  // file.
  fs::create_symlink("../real/config.toml", root / "own" / "config.toml");

  const auto followed =
      secure_file_place((root / "own" / "config.toml").string(), Closing::Writable, Links::Follow, kTarget);
  ASSERT_TRUE(followed.has_value()) << followed.error().display();
  ASSERT_TRUE(followed->has_value());
  EXPECT_EQ((*followed)->name, "config.toml");
  // Following the link, the place is real, the folder the link names, not own.
  EXPECT_EQ((*followed)->folder.path, (root / "real").string());

  const auto refused =
      secure_file_place((root / "own" / "config.toml").string(), Closing::Writable, Links::Refuse, kTarget);
  // With Links::Refuse the link at the file's name is refused.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "Refusing to use " + (root / "own" / "config.toml").string() + ": it is a symbolic link");

  const fs::path deep = root / "a" / "b" / "config.toml";
  const auto missing = secure_file_place(deep.string(), Closing::Writable, Links::Follow, kTarget);
  ASSERT_TRUE(missing.has_value());
  // The missing folders give an empty optional, and nothing is created.
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(fs::exists(root / "a"));
  // With Missing::Create the folders a and b are made at 0700, but the file itself is not.
  const auto made =
      secure_file_place(deep.string(), Closing::Writable, Links::Follow, kTarget, Missing::Create);
  ASSERT_TRUE(made.has_value() && made->has_value());
  EXPECT_EQ((*made)->folder.path, (root / "a" / "b").string());
  EXPECT_EQ(mode_of(root / "a"), 0700u);
  EXPECT_EQ(mode_of(root / "a" / "b"), 0700u);
  EXPECT_FALSE(fs::exists(deep));
}

TEST(TrustedPath, AnotherUsersPathsAreRefusedAndKept) {
  // Needs root, because chown to nobody is required.
  if (!zyr::testing::running_as_root()) GTEST_SKIP() << "giving a path away needs root";
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "theirs" / "inside");
  zyr::testing::write_file(root / "file", "x");
  ASSERT_EQ(::chmod((root / "file").c_str(), 0666), 0);
  // Both theirs and file are given to nobody.
  for (const fs::path& path : {root / "theirs", root / "file"}) {
    ASSERT_EQ(::chown(path.c_str(), kNobodyUid, kNobodyGid), 0);
  }
  // The owner part every refusal in this test ends with.
  const std::string owner = "another user, nobody (uid 65534)";
  const auto folder = secure_own_folder((root / "theirs").string(), Closing::All, kTarget);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().display(),
            "Refusing to use " + (root / "theirs").string() + ": it belongs to " + owner);
  const auto file = secure_own_file((root / "file").string(), Closing::All, Links::Refuse, kTarget);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().display(),
            "Refusing to use " + (root / "file").string() + ": it belongs to " + owner);
  // The refused file keeps its 0666; another user's path is never closed.
  EXPECT_EQ(mode_of(root / "file"), 0666u);
  // Checking a path below theirs names theirs as the folder above that belongs to another user.
  const auto above = check_folders_above((root / "theirs" / "inside").string());
  ASSERT_FALSE(above.has_value());
  EXPECT_EQ(above.error().display(), "Refusing to use " + (root / "theirs" / "inside").string() +
                                         ": the folder " + (root / "theirs").string() +
                                         " above it belongs to " + owner);

  // Root's file that others may write, seen by nobody: not nobody's to close.
  zyr::testing::write_file(root / "roots", "x");
  // root's own file, writable by others.
  ASSERT_EQ(::chmod((root / "roots").c_str(), 0666), 0);
  // 0755 lets nobody search root and reach roots.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  // Run as nobody, the file is not theirs to close, so Closing::Writable refuses it. The advice
  // then offers only chmod go-w, with no sticky option as there is for folders.
  const auto seen = zyr::testing::run_as_user(kNobodyUid, kNobodyGid, [&] {
    const auto checked =
        secure_own_file((root / "roots").string(), Closing::Writable, Links::Refuse, kTarget);
    return !checked && checked.error().display() ==
                           "Refusing to use " + (root / "roots").string() +
                               ": other users may write to it (mode 0666, owner root (uid 0)); take "
                               "their write permission away (chmod go-w " +
                               (root / "roots").string() + ")"
               ? 0
               : 1;
  });
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(mode_of(root / "roots"), 0666u);
}

// What is at a checked file's name when it is opened to be read is judged on
// the descriptor opened: a link there is refused, not followed, and so is
// another user's file; nothing there is the open's own ENOENT.
TEST(TrustedPath, AFileOpenedInACheckedFolderIsJudgedAsOpened) {
  // The own file is opened through a checked folder, and judged on what the open returned.
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  zyr::testing::write_file(root / "own", "mine");
  zyr::testing::write_file(root / "theirs", "theirs");
  fs::create_symlink(root / "own", root / "link");
  const bool root_user = zyr::testing::running_as_root();
  // The theirs case is possible only as root, since it needs chown.
  if (root_user) {
    ASSERT_EQ(::chown((root / "theirs").c_str(), kNobodyUid, kNobodyGid), 0);
  }
  // Closing::None makes finding the place change nothing.
  auto place = secure_file_place((root / "own").string(), Closing::None, Links::Follow, kTarget);
  ASSERT_TRUE(place.has_value() && place->has_value());
  const CheckedFolder& folder = (*place)->folder;
  // The third argument is the display name used in refusals, so the texts read "the/link" and not
  // the real path.
  auto open = [&](const std::string& name) { return open_own_file_in(folder, name, "the/" + name); };

  const auto own = open("own");
  ASSERT_TRUE(own.has_value()) << own.error().display();
  ASSERT_TRUE(own->has_value()) << own->error().display();
  // The open gives a descriptor whose contents are the file's.
  EXPECT_EQ(read_open_file((*own)->get(), 16), "mine");

  const auto link = open("link");
  // A link at the name is an outer refusal; it is not followed to own.
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().display(), "Refusing to use the/link: it is a symbolic link");

  const auto missing = open("missing");
  // Absence is not a refusal: the outer value holds an inner error carrying ENOENT.
  ASSERT_TRUE(missing.has_value()) << missing.error().display();
  ASSERT_FALSE(missing->has_value());
  EXPECT_EQ(missing->error().os_errno, ENOENT);

  // The theirs case is skipped unless running as root.
  if (!root_user) return;
  const auto theirs = open("theirs");
  ASSERT_FALSE(theirs.has_value());
  EXPECT_EQ(theirs.error().display(),
            "Refusing to use the/theirs: it belongs to another user, nobody (uid 65534)");
}

// Turns any check's result into "" when trusted or its refusal text, so the table cases below
// compare strings.
template <typename T>
std::string verdict_of(const std::expected<T, TrustError>& checked) {
  return checked ? "" : checked.error().display();
}

// Another user may point a link of theirs in a sticky folder (like /tmp)
// anywhere at any time: such a link is refused wherever it lies on the way,
// at the path's end or above it, reached directly or through a link of this
// user's, and nothing it names is changed. This user's own link there is
// followed.
TEST(TrustedPath, AnotherUsersLinkInAStickyFolderIsRefusedWhereverItLies) {
  // Needs root, because nobody must own the planted links.
  if (!zyr::testing::running_as_root()) GTEST_SKIP() << "another user's link needs root";
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  // 0755 keeps the temp root from being refused, and lets nobody reach the sticky folder.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  const fs::path sticky = root / "sticky";
  const fs::path target = root / "target";
  fs::create_directories(sticky);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  fs::create_directories(target);
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  zyr::testing::write_file(target / "agent.db", "x");
  ASSERT_EQ(::chmod((target / "agent.db").c_str(), 0644), 0);
  // nobody plants theirs, which leads to target, and theirs.db, which leads to target/agent.db.
  // Both return 0 only if both are made.
  const auto planted = zyr::testing::run_as_user(kNobodyUid, kNobodyGid, [&] {
    const bool made = ::symlink(target.c_str(), (sticky / "theirs").c_str()) == 0 &&
                      ::symlink((target / "agent.db").c_str(), (sticky / "theirs.db").c_str()) == 0;
    return made ? 0 : 1;
  });
  ASSERT_EQ(planted, 0);
  // ours is this user's link to target.
  fs::create_directory_symlink(target, sticky / "ours");
  // ours-to-theirs is this user's link whose relative target is nobody's link theirs.
  fs::create_directory_symlink("theirs", sticky / "ours-to-theirs");

  // Builds the expected refusal. An empty link name means the path itself is nobody's link ("it
  // is"); otherwise the named link in sticky is "on its way".
  const auto refusal = [&](const fs::path& path, const std::string& link) {
    return fmt::format(
        "Refusing to use {}: {} a symbolic link of another user, nobody (uid 65534), in the sticky folder {} "
        "(mode 1777); remove the link or use another folder",
        path.string(), link.empty() ? std::string("it is") : (sticky / link).string() + " on its way is",
        sticky.string());
  };
  struct Case {
    std::string name;
    std::function<std::string()> verdict;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"their link as the folder",
       [&] { return verdict_of(secure_own_folder((sticky / "theirs").string(), Closing::All, kTarget)); },
       refusal(sticky / "theirs", "")},
      {"their link as a folder above",
       [&] { return verdict_of(check_folders_above((sticky / "theirs" / "agent.db").string())); },
       refusal(sticky / "theirs" / "agent.db", "theirs")},
      {"their link above a file's place",
       [&] {
         // With Links::Refuse, theirs above the file is still refused as another user's link, not
         // as a plain link.
         return verdict_of(secure_file_place((sticky / "theirs" / "agent.db").string(), Closing::All,
                                             Links::Refuse, kTarget));
       },
       refusal(sticky / "theirs" / "agent.db", "theirs")},
      {"their link as the file, followed",
       [&] {
         // Even with Links::Follow, nobody's link at the file's name is refused.
         return verdict_of(
             secure_file_place((sticky / "theirs.db").string(), Closing::All, Links::Follow, kTarget));
       },
       refusal(sticky / "theirs.db", "")},
      {"their link as the file, not followed",
       [&] {
         return verdict_of(
             secure_file_place((sticky / "theirs.db").string(), Closing::All, Links::Refuse, kTarget));
       },
       refusal(sticky / "theirs.db", "")},
      {"our link that leads through theirs",
       [&] {
         // The walk follows this user's link into theirs and refuses there, naming theirs.
         return verdict_of(secure_own_folder((sticky / "ours-to-theirs").string(), Closing::All, kTarget));
       },
       refusal(sticky / "ours-to-theirs", "theirs")},
      {"our own link",
       [&] { return verdict_of(secure_own_folder((sticky / "ours").string(), Closing::All, kTarget)); }, ""},
  };
  // After every case, sticky, target and agent.db must keep their modes, including after "our own
  // link", which is followed without closing target.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.verdict(), c.expected);
    EXPECT_EQ(mode_of(sticky), 01777u);
    EXPECT_EQ(mode_of(target), 0755u);
    EXPECT_EQ(mode_of(target / "agent.db"), 0644u);
  }
}

// What `check` says when it runs as `uid`/`gid` with the test's own accounts:
// "" when it trusts the path, else its refusal.
std::string verdict_as(const zyr::testing::PrivateAccounts& accounts, uid_t uid, gid_t gid,
                       const std::function<std::expected<void, TrustError>()>& check) {
  // ends[0] is read here; ends[1] receives the refusal text written by the check run as uid/gid.
  int ends[2];
  // The text "no pipe" matches no expected verdict, so a failed pipe fails the comparison.
  if (::pipe(ends) != 0) return "no pipe";
  // run_as_user's result is read with value_or(1), so a run that returns no value counts as
  // failure.
  const int status = accounts.run([&] {
    return zyr::testing::run_as_user(
               uid, gid,
               [&] {
                 const auto checked = check();
                 const std::string text = checked ? "" : checked.error().display();
                 // Writes nothing when the check trusts the path. A short write returns 1, which
                 // the status check below catches.
                 return ::write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0
                                                                                                        : 1;
               })
        .value_or(1);
  });
  ::close(ends[1]);
  // The parent closes its write end before reading, so read reaches end-of-file once the writer is
  // done; an open write end would leave it waiting.
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  ::close(ends[0]);
  EXPECT_EQ(status, 0);
  return text;
}

// A folder its group may write is as good as its owner's own when the group
// has one member, the owner, whoever owns it; any other member, or none, and
// it is refused, naming the group and who else is in it.
TEST(TrustedPath, AGroupThatMayWriteMustBeTheOwnersAlone) {
  // Without the private accounts the test is skipped, showing why.
  auto accounts = zyr::testing::PrivateAccounts::make();
  if (!accounts) GTEST_SKIP() << accounts.error();
  const zyr::testing::TestAccounts ids = accounts->ids();
  // The owner text every solo-owned refusal contains.
  const std::string solo = fmt::format("zyr-solo (uid {})", ids.solo);
  struct Case {
    std::string name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    // Appended after the mode in the refusal; "" means the folder above is trusted.
    std::string refusal;  // the owner and group part of the text, "" when trusted
  };
  // Sticky 01775 passes whatever the group holds, and set-group-id 02775 does not change the group
  // rule. A group naming only the owner passes. crew and team also hold zyr-mate. The empty and
  // nameless groups have no member, and the nameless one prints as "gid N". Mode 0777 is refused
  // naming only the owner, with no group part.
  const std::vector<Case> cases = {
      {"the owner's private group", ids.solo, ids.solo_group, 0775, ""},
      {"the owner's private group, set-group-id", ids.solo, ids.solo_group, 02775, ""},
      {"root's, in a group that lists root alone", 0, ids.roots, 0775, ""},
      {"sticky, whoever is in the group", ids.solo, ids.team, 01775, ""},
      {"another account's primary group", ids.solo, ids.crew, 0775,
       fmt::format("owner {}, group zyr-crew (gid {}), which has other members: zyr-mate", solo, ids.crew)},
      {"another account in the list", ids.solo, ids.team, 02775,
       fmt::format("owner {}, group zyr-team (gid {}), which has other members: zyr-mate", solo, ids.team)},
      {"a group of no member", ids.solo, ids.empty, 0775,
       fmt::format("owner {}, group zyr-empty (gid {}), which has no member", solo, ids.empty)},
      {"a group without a name", ids.solo, ids.nameless, 0775,
       fmt::format("owner {}, group gid {}, which has no member", solo, ids.nameless)},
      {"a group the owner is not in", ids.solo, ids.roots, 0775,
       fmt::format("owner {}, group zyr-roots (gid {}), which has other members: root", solo, ids.roots)},
      {"root's, in another account's private group", 0, ids.solo_group, 0775,
       fmt::format("owner root (uid 0), group zyr-solo (gid {}), which has other members: zyr-solo",
                   ids.solo_group)},
      {"others may write", ids.solo, ids.solo_group, 0777, fmt::format("owner {}", solo)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    // 0755 keeps the temp root from being refused, and lets the test account reach above.
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    const fs::path above = root / "above";
    fs::create_directories(above / "own");
    // own belongs to solo, so only above is judged.
    ASSERT_EQ(::chown((above / "own").c_str(), ids.solo, ids.solo_group), 0);
    ASSERT_EQ(::chown(above.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(above.c_str(), c.mode), 0);
    const std::string path = (above / "own" / "file").string();
    const std::string expected =
        c.refusal.empty() ? ""
                          : fmt::format(
                                "Refusing to use {0}: other users may write to the folder {1} above it "
                                "(mode {2:04o}, {3}); take their write permission away (chmod go-w {1}) "
                                "or make it sticky (chmod +t {1})",
                                path, above.string(), c.mode, c.refusal);
    // The check runs as solo, since the group rule is judged for the user the agent runs as.
    EXPECT_EQ(verdict_as(*accounts, ids.solo, ids.solo_group, [&] { return check_folders_above(path); }),
              expected);
    // Folders above are never changed, trusted or not.
    EXPECT_EQ(mode_of(above), c.mode);
  }
}

// The rule holds for the folder a link names and for root's file that this
// user reaches, where nothing is changed.
TEST(TrustedPath, AGroupThatMayWriteALinksTargetOrRootsFileMustBeTheOwnersAlone) {
  // Without the private accounts the test is skipped, showing why.
  auto accounts = zyr::testing::PrivateAccounts::make();
  if (!accounts) GTEST_SKIP() << accounts.error();
  const zyr::testing::TestAccounts ids = accounts->ids();
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  fs::create_directories(root / "target");
  fs::create_directory_symlink(root / "target", root / "link");
  // lchown gives the link itself to solo, so it is the user's own link and is followed.
  ASSERT_EQ(::lchown((root / "link").c_str(), ids.solo, ids.solo_group), 0);
  zyr::testing::write_file(root / "roots", "x");
  // Runs a check as solo and returns its verdict text.
  const auto as_solo = [&](const std::function<std::expected<void, TrustError>()>& check) {
    return verdict_as(*accounts, ids.solo, ids.solo_group, check);
  };
  // Drops the held folder so the check fits verdict_as's expected<void> signature.
  const auto link_target = [&]() -> std::expected<void, TrustError> {
    auto held = secure_own_folder((root / "link").string(), Closing::All, kTarget);
    if (!held) return std::unexpected(std::move(held.error()));
    return {};
  };
  // Returns root's file check, run as solo.
  const auto roots_file = [&] {
    return secure_own_file((root / "roots").string(), Closing::Writable, Links::Refuse, kTarget);
  };

  ASSERT_EQ(::chown((root / "target").c_str(), ids.solo, ids.solo_group), 0);
  ASSERT_EQ(::chmod((root / "target").c_str(), 0775), 0);
  // The solo-only group passes, and target stays 0775: the folder a link names is not closed.
  EXPECT_EQ(as_solo(link_target), "");
  EXPECT_EQ(mode_of(root / "target"), 0775u);
  ASSERT_EQ(::chown((root / "target").c_str(), ids.solo, ids.crew), 0);
  ASSERT_EQ(::chmod((root / "target").c_str(), 0775), 0);
  // With crew the target is refused "it links to". Only go-w is advised, with no sticky option.
  EXPECT_EQ(
      as_solo(link_target),
      fmt::format("Refusing to use {0}: other users may write to the folder {1} it links to (mode 0775, "
                  "owner zyr-solo (uid {2}), group zyr-crew (gid {3}), which has other members: "
                  "zyr-mate); take their write permission away (chmod go-w {1})",
                  (root / "link").string(), (root / "target").string(), ids.solo, ids.crew));
  EXPECT_EQ(mode_of(root / "target"), 0775u);

  // The roots group lists root alone, so group write on root's file passes.
  ASSERT_EQ(::chown((root / "roots").c_str(), 0, ids.roots), 0);
  ASSERT_EQ(::chmod((root / "roots").c_str(), 0664), 0);
  EXPECT_EQ(as_solo(roots_file), "");
  // team also lists zyr-solo and zyr-mate, so the same file is refused, naming them.
  ASSERT_EQ(::chown((root / "roots").c_str(), 0, ids.team), 0);
  ASSERT_EQ(::chmod((root / "roots").c_str(), 0664), 0);
  EXPECT_EQ(
      as_solo(roots_file),
      fmt::format("Refusing to use {0}: other users may write to it (mode 0664, owner root (uid 0), group "
                  "zyr-team (gid {1}), which has other members: zyr-solo, zyr-mate); take their write "
                  "permission away (chmod go-w {0})",
                  (root / "roots").string(), ids.team));
  // root's file is not solo's to change, so it keeps 0664.
  EXPECT_EQ(mode_of(root / "roots"), 0664u);
}

}  // namespace
}  // namespace zyr::files
