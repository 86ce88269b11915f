/*
 * Exercises the agent's configuration file from finding it to writing it back. resolve_config_path
 * chooses the file from an explicit path or the environment. load_config and load_opened_config
 * read, parse and validate it into an AgentConfig, and save_config writes a record into a folder
 * that is already held open. Tests build their files in a TempDir, inspect results with the
 * entries and mode_of helpers, and pass the environment through fake_env rather than the real
 * process environment. A few tests switch user or lower the file-size limit to reach paths that
 * refuse or fail a write.
 */
#include "config/config_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/as_user.hpp"
#include "support/held_folder.hpp"
#include "support/temp_dir.hpp"
#include "util/file_io.hpp"

namespace zyr::config {
namespace {

namespace fs = std::filesystem;
using zyr::testing::held_folder;
using zyr::testing::read_file;
using zyr::testing::TempDir;
using zyr::testing::write_file;

// The written form of valid_record().
constexpr const char* kValidFile = "api_key = \"zyrpk_0123456789\"\napp_version = \"1\"\n";

// The names are sorted so that comparisons do not depend on directory order. The tests use this to
// check that a load or save left no extra entries behind.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits. A failed stat is reported as a test failure, and the zeroed struct then yields 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

paths::EnvLookup fake_env(std::map<std::string, std::string> values) {
  // The map is moved into the closure, so the lookup owns its values. Names missing from the map
  // read as unset, which lets each case choose exactly which variables exist.
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

AgentConfig valid_record() {
  // This is the smallest record that loads without a validation error. Its key has the zyrpk_
  // prefix and is exactly 16 characters, the minimum length the key rule demands.
  AgentConfig config;
  config.app_version = "1";
  config.api_key = "zyrpk_0123456789";
  return config;
}

// save_config of the file `path` names, in the folder that holds it.
std::expected<void, ConfigSaveError> save_at(const AgentConfig& config, const fs::path& path) {
  // The path is split into its parent folder, which is opened with held_folder, and its last
  // component, which is passed as the file name.
  return save_config(config, held_folder(files::folder_of(path.string())), path.filename().string());
}

std::string error_text(const ConfigSaveError& error) {
  return error.debug();
}

// --- resolve_config_path ---

TEST(ResolveConfigPath, FollowsTheExplicitPathThenTheConfigurationFolder) {
  struct Case {
    const char* name;
    std::optional<fs::path> explicit_path;
    std::map<std::string, std::string> env;
    fs::path expected;
  };
  // An explicit path is used verbatim: it is not expanded or normalised, and an empty one stays
  // empty. XDG_CONFIG_HOME is honoured only when it is absolute; otherwise the file goes under
  // HOME/.config/zyr-agent.
  const std::vector<Case> cases = {
      {"explicit relative path", fs::path{"rel/my.toml"}, {{"HOME", "/home/u"}}, "rel/my.toml"},
      {"explicit path not expanded", fs::path{"~/x/../c.toml"}, {}, "~/x/../c.toml"},
      {"explicit empty path", fs::path{}, {{"HOME", "/home/u"}}, ""},
      {"XDG_CONFIG_HOME",
       std::nullopt,
       {{"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/u"}},
       "/xdg/zyr-agent/config.toml"},
      {"relative XDG_CONFIG_HOME is ignored",
       std::nullopt,
       {{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/home/u"}},
       "/home/u/.config/zyr-agent/config.toml"},
      {"HOME fallback", std::nullopt, {{"HOME", "/home/u"}}, "/home/u/.config/zyr-agent/config.toml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_config_path(c.explicit_path, fake_env(c.env)), c.expected);
  }
}

// Without HOME the password database is asked, so "no home" needs a user id
// that it does not know: a forked child drops to one (only root can).
TEST(ResolveConfigPath, UsesTheCurrentFolderWithoutAHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take an unknown user id";
  // EXPECT_EXIT runs the block in a child, so the dropped ids never reach the test process. The
  // gid is set before the uid because the process can no longer change its gid once it has given
  // up root. Exit code 2 marks a failed drop, so it is not mistaken for a wrong path (1).
  EXPECT_EXIT(
      {
        if (::setgid(54321) != 0 || ::setuid(54321) != 0) std::_Exit(2);
        const fs::path path = resolve_config_path(std::nullopt, fake_env({}));
        std::_Exit(path == fs::path{"./zyr-agent/config.toml"} ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- load_config ---

TEST(LoadConfig, GivesTheDefaultRecordWhenThereIsNoFile) {
  TempDir dir;
  // A missing file, a missing parent folder and an empty path each give the default record rather
  // than an error.
  for (const fs::path& path : {dir / "config.toml", dir / "missing" / "config.toml", fs::path{}}) {
    SCOPED_TRACE(path);
    const auto config = load_config(path);
    ASSERT_TRUE(config.has_value()) << config.error().debug();
    EXPECT_EQ(*config, default_agent_config());
  }
  // Loading must create nothing, neither the file nor its folder.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});

  // A link to nothing has no metadata either.
  fs::create_symlink(dir / "nowhere.toml", dir / "dangling.toml");
  // A link whose target does not exist counts as no file and gives the default record, not a read
  // error.
  const auto dangling = load_config(dir / "dangling.toml");
  ASSERT_TRUE(dangling.has_value()) << dangling.error().debug();
  EXPECT_EQ(*dangling, default_agent_config());
}

TEST(LoadConfig, ReportsFilesThatCannotBeRead) {
  TempDir dir;
  fs::create_directory(dir / "folder.toml");
  write_file(dir / "latin1.toml", "app_version = \"caf\xe9\"\n");

  struct Case {
    const char* name;
    fs::path path;
    std::string debug;
  };
  // Both failures are ReadErrors. A folder brings the OS message with errno 21, and bytes that are
  // not UTF-8 bring the stream's message.
  const std::vector<Case> cases = {
      {"a directory", dir / "folder.toml", "ReadError(\"Is a directory (os error 21)\")"},
      {"not UTF-8", dir / "latin1.toml", "ReadError(\"stream did not contain valid UTF-8\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = load_config(c.path);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().debug(), c.debug);
  }
}

TEST(LoadConfig, ReportsTextThatDoesNotMakeARecord) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::string debug;
  };
  // An empty file parses but lacks app_version. The syntax error carries the parser's line and
  // column. 70000 is too large for the u16 port, and the error points at the value's column.
  const std::vector<Case> cases = {
      {"empty file", "", "ParseError(\"missing field `app_version`\")"},
      {"syntax error", "app_version = \"1\"\n= 2\n",
       "ParseError(\"Error while parsing root table: expected keys, tables, whitespace or comments, saw '=' "
       "at line 2 "
       "column 1\")"},
      {"port 70000", "app_version = \"1\"\nreceiver_port = 70000\n",
       "ParseError(\"invalid value: integer `70000`, expected u16 at line 2 column 17\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "config.toml", c.text);
    const auto config = load_config(dir / "config.toml");
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().debug(), c.debug);
  }
}

TEST(LoadConfig, FailsValidationWithBothLists) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::string debug;
  };
  // A failed validation carries both lists, errors and warnings. In the first case dashboard_url
  // and bandwidth are set, so only LogLevelNotSet is left. The warnings keep the order dashboard,
  // bandwidth, log level. A zero bandwidth is an error, not a warning.
  const std::vector<Case> cases = {
      {"empty key",
       "dashboard_url = \"https://d.example\"\napi_key = \"\"\napp_version = \"1\"\nbandwidth_limit_mbps = "
       "10\n",
       "ValidationErrors { errors: [InvalidApiKey], warnings: [LogLevelNotSet] }"},
      {"no key", "app_version = \"1\"\n",
       "ValidationErrors { errors: [InvalidApiKey], warnings: [DashboardUrlNotSet, BandwidthLimitNotSet, "
       "LogLevelNotSet] }"},
      {"bandwidth 0", std::string{kValidFile} + "bandwidth_limit_mbps = 0\nlog_level = \"info\"\n",
       "ValidationErrors { errors: [InvalidBandwidthLimit], warnings: [DashboardUrlNotSet] }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "config.toml", c.text);
    const auto config = load_config(dir / "config.toml");
    ASSERT_FALSE(config.has_value());
    // display() gives only a fixed summary; the individual errors appear only in debug().
    EXPECT_EQ(config.error().display(), "Configuration validation failed");
    EXPECT_EQ(config.error().debug(), c.debug);
  }
}

TEST(LoadConfig, ReturnsAValidRecordAndDropsItsWarnings) {
  TempDir dir;
  // The file has a byte-order mark, a comment and an unknown table. The record lacks
  // dashboard_url, bandwidth and log_level, so it draws warnings, yet the load succeeds and the
  // warnings are discarded.
  write_file(dir / "config.toml", "\xEF\xBB\xBF# comment\n" + std::string{kValidFile} + "[extra]\nkey = 1\n");
  const auto config = load_config(dir / "config.toml");
  ASSERT_TRUE(config.has_value()) << config.error().debug();
  EXPECT_EQ(*config, valid_record());
}

// A file opened by the caller is read, parsed and validated as one named by
// its path; a failed open is nothing there (ENOENT) or a read error.
TEST(LoadOpenedConfig, TakesTheOpensOutcome) {
  TempDir dir;
  write_file(dir / "config.toml", kValidFile);
  write_file(dir / "no-key.toml", "app_version = \"1\"\n");
  fs::create_directory(dir / "folder.toml");
  // The file is opened relative to the current folder with links refused. A missing name yields an
  // ENOENT error, which load_opened_config treats as no file.
  auto opened = [&](const char* name) {
    return files::open_to_read_at(AT_FDCWD, (dir / name).string(), files::Links::Refuse);
  };

  const auto valid = load_opened_config(opened("config.toml"));
  ASSERT_TRUE(valid.has_value()) << valid.error().debug();
  EXPECT_EQ(*valid, valid_record());
  const auto missing = load_opened_config(opened("missing.toml"));
  ASSERT_TRUE(missing.has_value()) << missing.error().debug();
  EXPECT_EQ(*missing, default_agent_config());

  struct Case {
    const char* name;
    std::expected<files::UniqueFd, files::OsError> opened;
    std::string debug;
  };
  // The denied case builds the failed open directly instead of creating an unreadable file.
  Case cases[] = {
      {"denied", std::unexpected(files::OsError{EACCES}), "ReadError(\"Permission denied (os error 13)\")"},
      {"a folder", opened("folder.toml"), "ReadError(\"Is a directory (os error 21)\")"},
      {"invalid", opened("no-key.toml"),
       "ValidationErrors { errors: [InvalidApiKey], warnings: [DashboardUrlNotSet, BandwidthLimitNotSet, "
       "LogLevelNotSet] }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = load_opened_config(c.opened);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().debug(), c.debug);
  }
}

TEST(LoadConfig, KeepsAbsentKeysAbsentAndASaveWritesOnlyWhatWasThere) {
  TempDir dir;
  write_file(
      dir / "config.toml",
      "# comment\napi_key = \"zyrpk_0123456789\"\nunknown = true\napp_version = \"1\"\n[table]\nx = 1\n");
  const auto config = load_config(dir / "config.toml");
  ASSERT_TRUE(config.has_value()) << config.error().debug();
  EXPECT_EQ(*config, valid_record());
  // A key absent from the file stays absent in the record instead of being filled with a default.
  EXPECT_FALSE(config->auto_update.has_value());

  ASSERT_TRUE(save_at(*config, dir / "config.toml").has_value());
  // The saved text has only the known keys that were present. The comment, the unknown key and the
  // [table] section are gone.
  EXPECT_EQ(read_file(dir / "config.toml"), "api_key = \"zyrpk_0123456789\"\napp_version = \"1\"\n");
}

// --- save_config ---

TEST(SaveConfig, RecordsComeBackAsTheyWereSaved) {
  TempDir dir;
  AgentConfig full = valid_record();
  full.dashboard_url = "http://127.0.0.1:8080";
  full.api_key = "  zyrsk_\"odd\" key\t";
  full.agent_key = "";
  full.telemetry_enabled = false;
  full.machine_id = "m\xc3\xa9";
  full.agent_id = "a";
  full.bandwidth_limit_mbps = 100000;
  full.log_level = "warn";
  full.auto_update = AutoUpdateConfig{.check_interval_hours = 0};
  full.receiver_port = 0;
  full.receiver_enabled = false;
  AgentConfig with_defaults = default_agent_config();
  with_defaults.api_key = "0123456789abcdef";
  AgentConfig empty_table = valid_record();
  // An empty auto_update table is a present value distinct from an absent one, and it must survive
  // a round trip as present.
  empty_table.auto_update = AutoUpdateConfig{};

  // Each record is saved over the previous file. Every round trip must reproduce it exactly and
  // leave config.toml as the only entry in the folder.
  for (const AgentConfig& record : {valid_record(), full, with_defaults, empty_table}) {
    const auto saved = save_at(record, dir / "config.toml");
    ASSERT_TRUE(saved.has_value()) << saved.error().debug();
    const auto loaded = load_config(dir / "config.toml");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().debug();
    EXPECT_EQ(*loaded, record);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.toml"});
  }
}

// A file that did not exist before is created with mode 0600.
TEST(SaveConfig, ANewFileIsForTheOwnerOnly) {
  TempDir dir;
  const fs::path path = dir / "config.toml";
  const auto saved = save_at(valid_record(), path);
  ASSERT_TRUE(saved.has_value()) << saved.error().debug();
  EXPECT_EQ(read_file(path), kValidFile);
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(SaveConfig, KeepsTheModeOfAnExistingFile) {
  TempDir dir;
  const fs::path path = dir / "config.toml";
  // 0664 also shows that the usual umask (022) does not narrow the old mode.
  for (const unsigned mode : {0640u, 0664u, 0400u}) {
    SCOPED_TRACE(mode);
    write_file(path, "old");
    fs::permissions(path, static_cast<fs::perms>(mode));
    ASSERT_TRUE(save_at(valid_record(), path).has_value());
    // The old mode is restored exactly, whatever bits it had, and the content is still replaced.
    EXPECT_EQ(mode_of(path), mode);
    EXPECT_EQ(read_file(path), kValidFile);
    fs::remove(path);
  }
}

// Root may write any file; an ordinary user's read-only file must stay as it is
// even though the folder would let a rename replace it.
TEST(SaveConfig, RefusesAFileTheUserMayNotWrite) {
  if (!zyr::testing::running_as_root()) GTEST_SKIP() << "switching to another user needs root";
  using zyr::testing::kNobodyGid;
  using zyr::testing::kNobodyUid;
  TempDir dir;
  // The temp folder is opened to 0755 so that the nobody user can reach the folder beneath it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path folder = dir / "zyr-agent";
  fs::create_directory(folder);
  // nobody owns the folder, so a rename inside it would be allowed; the refusal has to come from
  // the file's own 0400 mode.
  ASSERT_EQ(::chown(folder.c_str(), kNobodyUid, kNobodyGid), 0);
  const fs::path path = folder / "config.toml";
  write_file(path, "old");
  ASSERT_EQ(::chown(path.c_str(), kNobodyUid, kNobodyGid), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);

  // The block's result is the child's exit code: 0 means the save was refused with EACCES, and 1
  // means any other outcome.
  const auto refused = zyr::testing::run_as_user(kNobodyUid, kNobodyGid, [&] {
    const auto saved = save_at(valid_record(), path);
    return !saved && saved.error().debug() == "WriteError(\"Permission denied (os error 13)\")" ? 0 : 1;
  });
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(read_file(path), "old");
  // After the refusal the old content is intact and no temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// The file goes into the folder it was given, held open, whatever its path
// names by the time of the save.
TEST(SaveConfig, WritesIntoTheFolderItIsGivenNotWhereItsPathLeads) {
  TempDir dir;
  fs::create_directory(dir / "zyr-agent");
  files::CheckedFolder held = held_folder(dir / "zyr-agent");
  // The held folder is moved away and a link to another folder takes its old name. The save must
  // still land in the moved folder and leave the linked one empty.
  fs::rename(dir / "zyr-agent", dir / "moved");
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "zyr-agent");
  ASSERT_TRUE(save_config(valid_record(), held, "config.toml").has_value());
  EXPECT_EQ(read_file(dir / "moved" / "config.toml"), kValidFile);
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST(SaveConfig, ReportsNamesItCannotWrite) {
  TempDir dir;
  write_file(dir / "target.toml", "old");
  fs::create_directory(dir / "folder.toml");
  write_file(dir / "folder.toml" / "inside", "kept");
  fs::create_symlink("loop.toml", dir / "loop.toml");
  fs::create_symlink("target.toml", dir / "link.toml");

  struct Case {
    const char* name;
    std::string file;
    std::string debug;
  };
  const std::string link_refused = "WriteError(\"Too many levels of symbolic links (os error 40)\")";
  // An empty name gives ENOENT and "." gives EISDIR. A name containing a slash is refused with
  // EINVAL instead of being walked. A folder gives EISDIR. Links are not followed, so a loop and a
  // link to a regular file both give ELOOP.
  const std::vector<Case> cases = {
      {"no name", "", "WriteError(\"No such file or directory (os error 2)\")"},
      {"the folder itself", ".", "WriteError(\"Is a directory (os error 21)\")"},
      {"a name with a folder", "folder.toml/inside", "WriteError(\"Invalid argument (os error 22)\")"},
      {"a folder", "folder.toml", "WriteError(\"Is a directory (os error 21)\")"},
      {"a link loop", "loop.toml", link_refused},
      // Followed by the caller's walk, to the folder of its target, never here.
      {"a link", "link.toml", link_refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto saved = save_config(valid_record(), held_folder(dir.path()), c.file);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(error_text(saved.error()), c.debug);
  }
  // After every refusal the link's target is unchanged and no entry has been added in either
  // folder.
  EXPECT_EQ(read_file(dir / "target.toml"), "old");
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{"folder.toml", "link.toml", "loop.toml", "target.toml"}));
  EXPECT_EQ(entries(dir / "folder.toml"), std::vector<std::string>{"inside"});
}

TEST(SaveConfig, LeavesTheOldFileWhenSerializingFails) {
  TempDir dir;
  write_file(dir / "config.toml", "old content");
  AgentConfig record = valid_record();
  // 9223372036854775808 is 2^63, one past the largest TOML integer, so serialising fails before
  // any file is touched.
  record.bandwidth_limit_mbps = 9223372036854775808u;
  const auto saved = save_at(record, dir / "config.toml");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().display(), "Failed to serialize config: out-of-range value for u64 type");
  EXPECT_EQ(read_file(dir / "config.toml"), "old content");
}

// Holds the process's file-size limit low, so that writes past it fail with
// EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  // The current limit and the SIGXFSZ handler are saved first so the destructor can restore both.
  // Only the soft limit is lowered and the hard limit is kept. applied_ records whether setrlimit
  // succeeded, so a test can assert it.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = previous_;
    lowered.rlim_cur = bytes;
    applied_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  // Restores the saved limit and handler, so tests that run later write without the lowered cap.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool applied() const { return applied_; }

 private:
  // The limit read at construction, restored on destruction.
  rlimit previous_{};
  // The SIGXFSZ handler in place before SIG_IGN was set.
  sighandler_t previous_handler_{};
  bool applied_ = false;
};

// The cap exists only inside the inner block, so read_file and entries afterwards run without it.
TEST(SaveConfig, LeavesTheOldFileWhenWritingFails) {
  TempDir dir;
  write_file(dir / "config.toml", "old content");
  std::expected<void, ConfigSaveError> saved;
  {
    // 8 bytes is less than kValidFile, so writing the new content passes the cap and fails with
    // EFBIG (os error 27).
    FileSizeLimit limit(8);
    ASSERT_TRUE(limit.applied());
    saved = save_at(valid_record(), dir / "config.toml");
  }
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().debug(), "WriteError(\"File too large (os error 27)\")");
  EXPECT_EQ(read_file(dir / "config.toml"), "old content");
  // The failed write leaves the old file as it was and no temporary file beside it.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.toml"});
}

}  // namespace
}  // namespace zyr::config
