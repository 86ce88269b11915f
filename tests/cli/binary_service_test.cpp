// `service install|uninstall|status` run by the real binary against a fake
// systemctl, writing real unit files into temporary folders. Every unit written
// is checked by systemd-analyze verify where that tool runs.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_binary.hpp"
#include "cli/service_installer.hpp"
#include "cli/service_unit.hpp"
#include "fake_systemctl.hpp"
#include "support/as_user.hpp"
#include "support/temp_dir.hpp"

namespace zyr::cli {
namespace {

namespace fs = std::filesystem;
using testing::AgentBinary;
using testing::FakeSystemctl;
using testing::ProcessResult;
using zyr::testing::as_unprivileged;
using zyr::testing::read_file;
using zyr::testing::TempDir;
using zyr::testing::write_file;

// This is the description a unit gets when no --description is passed. The tests build their
// expected unit text from it.
constexpr const char* kDefaultDescription = "ZYR Agent - Managed File Transfer Service";

// Only these two fixed paths are tried, using access(X_OK) rather than a PATH search, and the
// first executable one wins.
std::optional<fs::path> systemd_analyze() {
  for (const char* candidate : {"/usr/bin/systemd-analyze", "/bin/systemd-analyze"}) {
    if (::access(candidate, X_OK) == 0) return fs::path{candidate};
  }
  return std::nullopt;
}

ProcessResult run_verify(const fs::path& tool, const fs::path& unit) {
  // PATH=/usr/bin:/bin is the only environment entry handed to run_process for the verify run.
  return testing::run_process({tool.string(), "verify", unit.string()}, {"PATH=/usr/bin:/bin"});
}

// systemd-analyze verify where it works on this machine: a unit known to be
// good must pass first, else (no tool, no usable systemd here) the check is
// skipped and the test goes on.
void expect_unit_verifies(const fs::path& unit) {
  // A function-local static is set up once per test process. The probe and its message therefore
  // run once, and every later call reuses the result. A unit known to be good tells a broken tool
  // apart from a bad unit: if even the probe fails, every check is skipped instead of failing.
  static const std::optional<fs::path> usable = []() -> std::optional<fs::path> {
    const auto tool = systemd_analyze();
    if (!tool) {
      std::cout << "systemd-analyze is not installed: unit files are not verified\n";
      return std::nullopt;
    }
    TempDir probe;
    write_file(probe / "zyr-probe.service", "[Unit]\nDescription=probe\n\n[Service]\nExecStart=/bin/true\n");
    const auto result = run_verify(*tool, probe / "zyr-probe.service");
    if (result.exit_status != 0) {
      std::cout << "systemd-analyze verify cannot run here (" << result.err
                << "): unit files are not verified\n";
      return std::nullopt;
    }
    return tool;
  }();
  // Without a usable tool the function returns quietly and the calling test goes on unverified.
  if (!usable) return;
  const auto result = run_verify(*usable, unit);
  EXPECT_EQ(result.exit_status, 0) << "systemd-analyze verify " << unit << ":\n" << result.err << result.out;
}

// An executable file (a copy of true) at `path`.
void make_executable(const fs::path& path) {
  // create_directories lets callers pick nested folders with odd names. overwrite_existing lets a
  // loop reuse a name, and the 0755 mode makes the copy executable for systemd and for the agent's
  // checks.
  fs::create_directories(path.parent_path());
  fs::copy_file("/bin/true", path, fs::copy_options::overwrite_existing);
  fs::permissions(path, static_cast<fs::perms>(0755));
}

// The lines of `text` that start with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  // The text is split on '\n'. A last line without a line break is still tested, and a trailing
  // break adds no empty line because the loop stops when `start` reaches the end. For example,
  // "A=1\nB=2\nA=3" with prefix "A=" gives {"A=1", "A=3"}.
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.starts_with(prefix)) found.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return found;
}

std::size_t entries_in(const fs::path& folder) {
  // Only direct entries are counted, not entries in subfolders. A count of 1 means nothing but the
  // unit file sits in the folder.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// The agent with the fake systemctl alone on its PATH and the system-level
// unit folder moved into its temporary folder.
class Service : public ::testing::Test {
 protected:
  // The fake systemctl's PATH entry lets the agent find it instead of a real one. The system unit
  // folder variable sends even root-run installs into the test's own `system` folder.
  Service() {
    agent_.set_env(fake_.path_entry());
    agent_.set_env(std::string(kSystemUnitDirVariable) + "=" + system_dir().string());
  }

  fs::path system_dir() const { return agent_.temp() / "system"; }
  fs::path system_unit() const { return system_dir() / "zyr-agent.service"; }
  // This is the user unit path when XDG_CONFIG_HOME gives nothing usable; the test of the
  // configuration folder rule shows the cases.
  fs::path user_unit() const { return agent_.home() / ".config" / "systemd" / "user" / "zyr-agent.service"; }
  // The path the agent reports for itself.
  static std::string agent_executable() { return fs::canonical(ZYR_AGENT_CLI_BINARY).string(); }

  // The check skips when the process is not root.
  static void require_root() {
    if (!zyr::testing::running_as_root()) GTEST_SKIP() << "a system-level install needs root";
  }

  // The lines a failed service command ends with.
  static std::string failure(const std::string& display, const std::string& debug) {
    // A failed service command prints its error twice, first in display form and then in debug
    // form, each line starting with "Error: ".
    return "Error: " + display + "\nError: " + debug + "\n";
  }

  // Each TEST_F builds a new fixture, so every test starts with its own AgentBinary, temporary
  // folders and a fake with no recorded calls.
  AgentBinary agent_;
  FakeSystemctl fake_;
};

TEST_F(Service, SystemLevelInstallWritesTheSystemUnitAndEnablesIt) {
  require_root();
  auto run = agent_.run({"service", "install"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out,
            "Installing systemd service (system-level)...\n"
            "Service installed successfully at: " +
                system_unit().string() + "\nUse 'systemctl start zyr-agent' to start the service.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(system_unit()),
            unit_file_text(false, kDefaultDescription, agent_executable() + " start --daemon"));
  // The mode is masked with perms::all so that only permission bits are compared, against 0644.
  EXPECT_EQ(fs::status(system_unit()).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
  // daemon-reload must come before enable, and a system-level call has no --user prefix.
  EXPECT_EQ(fake_.calls(), (std::vector<std::string>{"daemon-reload", "enable zyr-agent"}));
  // One entry means the unit is the only thing in the folder.
  EXPECT_EQ(entries_in(system_dir()), 1u) << "no temporary file left behind";
  expect_unit_verifies(system_unit());
}

TEST_F(Service, UserLevelInstallWritesIntoTheUserSystemdFolder) {
  auto run = agent_.run({"service", "install", "--user"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out,
            "Installing systemd service (user-level)...\n"
            "Service installed successfully at: " +
                user_unit().string() + "\nUse 'systemctl --user start zyr-agent' to start the service.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(user_unit()),
            unit_file_text(true, kDefaultDescription, agent_executable() + " start --daemon"));
  // At user level every systemctl call carries the --user prefix.
  EXPECT_EQ(fake_.calls(), (std::vector<std::string>{"--user daemon-reload", "--user enable zyr-agent"}));
  EXPECT_FALSE(fs::exists(system_unit()));
  expect_unit_verifies(user_unit());
}

TEST_F(Service, UserLevelUnitFolderFollowsTheConfigurationFolderRule) {
  struct Case {
    std::string name;
    std::string xdg_config_home;
    fs::path expected;
  };
  // The folder name holds a space, so the absolute case also shows that such paths are kept whole.
  const fs::path xdg = agent_.temp() / "xdg config";
  // Only an absolute XDG_CONFIG_HOME is followed. A relative or empty value falls back to the home
  // folder's .config, the same path as user_unit().
  const std::vector<Case> cases = {
      {"absolute XDG_CONFIG_HOME", "XDG_CONFIG_HOME=" + xdg.string(),
       xdg / "systemd" / "user" / "zyr-agent.service"},
      {"relative XDG_CONFIG_HOME is ignored", "XDG_CONFIG_HOME=relative/config", user_unit()},
      {"empty XDG_CONFIG_HOME is ignored", "XDG_CONFIG_HOME=", user_unit()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.set_env(c.xdg_config_home);
    auto run = agent_.run({"service", "install", "--user"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_NE(run.out.find("Service installed successfully at: " + c.expected.string() + "\n"),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(fs::exists(c.expected));
    // Each unit is removed after its case. Two cases expect the same path, so a file left over
    // would let the next exists check pass without a new write.
    fs::remove(c.expected);
  }
  // The relative value must not have been used as a folder, so no `relative` folder appears in the
  // test's current folder.
  EXPECT_FALSE(fs::exists(fs::current_path() / "relative"));
}

TEST_F(Service, ExecStartAndDescriptionAreWrittenForSystemd) {
  struct Case {
    std::string name;
    std::string file;  // the executable's name in a folder of the test
    std::optional<std::string> description;
    std::string exec_start;  // after the folder
    std::string description_line;
  };
  const std::string folder = (agent_.temp() / "bin").string();
  // Each % is doubled to %% in both ExecStart and Description. A path holding a space is put in
  // double quotes, and $ and a semicolon stay as written. For example, "my 50% agent" becomes
  // "\"<folder>/my 50%% agent\" start --daemon", and "100% %n agent" becomes "100%% %%n agent".
  // "a$b" has no space and stays unquoted, and an empty description gives a bare "Description=".
  const std::vector<Case> cases = {
      {"ordinary", "zyr-agent-cli", std::nullopt, folder + "/zyr-agent-cli start --daemon",
       "Description=ZYR Agent - Managed File Transfer Service"},
      {"spaces and percent", "my 50% agent", "100% %n agent",
       "\"" + folder + "/my 50%% agent\" start --daemon", "Description=100%% %%n agent"},
      {"dollar", "$HOME agent", "Agent $HOME", "\"" + folder + "/$HOME agent\" start --daemon",
       "Description=Agent $HOME"},
      {"dollar without space", "a$b", "", folder + "/a$b start --daemon", "Description="},
      {"semicolon and non-ASCII", "\xc3\xa9;x", "Agent \"x\" a\\b", folder + "/\xc3\xa9;x start --daemon",
       "Description=Agent \"x\" a\\b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path binary = agent_.temp() / "bin" / c.file;
    // Each case adds a new executable to the same bin folder. The --user unit is rewritten on
    // every run and read back from the same path.
    make_executable(binary);
    std::vector<std::string> args = {"service", "install", "--user", "--binary-path", binary.string()};
    if (c.description) {
      args.push_back("--description");
      args.push_back(*c.description);
    }
    auto run = agent_.run(args);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    const std::string unit = read_file(user_unit());
    EXPECT_EQ(lines_starting(unit, "ExecStart="), std::vector<std::string>{"ExecStart=" + c.exec_start});
    EXPECT_EQ(lines_starting(unit, "Description="), std::vector<std::string>{c.description_line});
    expect_unit_verifies(user_unit());
  }
}

TEST_F(Service, SystemUnitWithSpacesAndPercentVerifies) {
  require_root();
  const fs::path binary = agent_.temp() / "opt dir" / "zyr 100% agent";
  make_executable(binary);
  auto run = agent_.run({"service", "install", "--binary-path", binary.string(), "--description", "50% off"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  // The expected text is built by hand with %% already doubled in both the description and the
  // quoted path. This shows the system-level unit is escaped the same way as the user-level one.
  EXPECT_EQ(
      read_file(system_unit()),
      unit_file_text(false, "50%% off",
                     "\"" + (agent_.temp() / "opt dir" / "zyr 100%% agent").string() + "\" start --daemon"));
  expect_unit_verifies(system_unit());
}

TEST_F(Service, RefusesWhatTheUnitCannotCarryBeforeWritingAnything) {
  struct Case {
    std::string name;
    std::string file;  // created in the test's folder; empty: the agent itself
    std::optional<std::string> description;
    std::string display;
    std::string debug;
  };
  const std::string folder = (agent_.temp() / "odd").string();
  // In each case the display form shows the bad value quoted once, and the debug form quotes that
  // message again. For example, a line feed appears as \n in the display form and as \\n in the
  // debug form.
  const std::vector<Case> cases = {
      {"line feed in the path", "a\nExecStartPre=x", std::nullopt,
       "Invalid path: \"" + folder + "/a\\nExecStartPre=x\" contains a control character",
       "InvalidPath(\"\\\"" + folder + "/a\\\\nExecStartPre=x\\\" contains a control character\")"},
      {"double quote in the path", "a\"b", std::nullopt,
       "Invalid path: \"" + folder +
           "/a\\\"b\" contains a quote or a backslash, which systemd refuses in the path of an executable",
       "InvalidPath(\"\\\"" + folder +
           "/a\\\\\\\"b\\\" contains a quote or a backslash, which systemd refuses in the path of an "
           "executable\")"},
      {"backslash in the path", "a\\b", std::nullopt,
       "Invalid path: \"" + folder +
           "/a\\\\b\" contains a quote or a backslash, which systemd refuses in the path of an executable",
       "InvalidPath(\"\\\"" + folder +
           "/a\\\\\\\\b\\\" contains a quote or a backslash, which systemd refuses in the path of an "
           "executable\")"},
      {"path not UTF-8", "a\xff", std::nullopt,
       "Invalid path: \"" + folder + "/a\xef\xbf\xbd\" is not valid UTF-8",
       "InvalidPath(\"\\\"" + folder + "/a\xef\xbf\xbd\\\" is not valid UTF-8\")"},
      {"line feed in the description", "", "Agent\nExecStartPre=/bin/evil",
       "Invalid description: \"Agent\\nExecStartPre=/bin/evil\" contains a control character",
       "InvalidDescription(\"\\\"Agent\\\\nExecStartPre=/bin/evil\\\" contains a control character\")"},
      {"trailing backslash in the description", "", "Agent \\",
       "Invalid description: \"Agent \\\\\" ends with a backslash, which would join the next line of the "
       "unit "
       "file to it",
       "InvalidDescription(\"\\\"Agent \\\\\\\\\\\" ends with a backslash, which would join the next line of "
       "the "
       "unit file to it\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"service", "install", "--user"};
    // An empty `file` means no --binary-path is passed, so the agent's own path is used and only
    // the description is being tested.
    if (!c.file.empty()) {
      make_executable(agent_.temp() / "odd" / c.file);
      args.push_back("--binary-path");
      args.push_back(folder + "/" + c.file);
    }
    if (c.description) {
      args.push_back("--description");
      args.push_back(*c.description);
    }
    auto run = agent_.run(args);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "Installing systemd service (user-level)...\n");
    EXPECT_EQ(run.err, failure(c.display, c.debug));
    // The refusal comes before any write: not even the user systemd folder is created.
    EXPECT_FALSE(fs::exists(user_unit().parent_path()));
  }
  // Across all cases systemctl is never called.
  EXPECT_EQ(fake_.calls(), std::vector<std::string>{});
}

// A unit for what systemd cannot start ("not executable") is never written.
TEST_F(Service, ABinaryPathThatIsNoExecutableFileFailsBeforeAnything) {
  const fs::path folder = agent_.temp() / "a folder";
  fs::create_directories(folder);
  // `plain` starts as a copy of true and then loses its execute bits. It is a regular file that
  // cannot be executed, next to a folder and a system file of the same kind.
  const fs::path plain = agent_.temp() / "plain";
  make_executable(plain);
  fs::permissions(plain, static_cast<fs::perms>(0644));
  const std::string missing = (agent_.temp() / "no such" / "agent").string();
  struct Case {
    std::string path;
    std::string text;
  };
  const auto not_executable = [](const std::string& path) {
    return "Binary is not an executable regular file: " + path;
  };
  // A path that does not exist gets its own "not found" text. The three that exist but are not an
  // executable regular file share one message.
  const std::vector<Case> cases = {
      {missing, "Binary not found: " + missing},
      {"/etc/passwd", not_executable("/etc/passwd")},
      {folder.string(), not_executable(folder.string())},
      {plain.string(), not_executable(plain.string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto run = agent_.run({"service", "install", "--user", "--binary-path", c.path});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "Installing systemd service (user-level)...\n");
    EXPECT_EQ(run.err, failure("Invalid path: " + c.text, "InvalidPath(\"" + c.text + "\")"));
    EXPECT_FALSE(fs::exists(user_unit().parent_path()));
  }
  EXPECT_EQ(fake_.calls(), std::vector<std::string>{});
}

// A path that exists but has no canonical form: the agent's standard input,
// a pipe, whose /proc link names no file.
TEST_F(Service, BinaryPathWithoutACanonicalFormFails) {
  // The wrapper runs the agent through `sh -c`, passing its path as $0 and its arguments as "$@".
  // The `true |` in front makes the agent's standard input a pipe, so /proc/self/fd/0 exists but
  // cannot be resolved to a file, and the agent reports error 2.
  auto run = agent_.run_under({"/bin/sh", "-c", "true | \"$0\" \"$@\""},
                              {"service", "install", "--user", "--binary-path", "/proc/self/fd/0"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, failure("Invalid path: No such file or directory (os error 2)",
                             "InvalidPath(\"No such file or directory (os error 2)\")"));
  EXPECT_FALSE(fs::exists(user_unit().parent_path()));
}

TEST_F(Service, SystemctlReadsNothingOfTheAgentsInput) {
  // A line is waiting on the agent's standard input during the install. The install must still end
  // with 0 and the same two systemctl calls.
  auto run = agent_.run_under({"/bin/sh", "-c", "printf 'secret\\n' | \"$0\" \"$@\""},
                              {"service", "install", "--user"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(fake_.calls(), (std::vector<std::string>{"--user daemon-reload", "--user enable zyr-agent"}));
}

TEST_F(Service, LinkedAndRelativeBinaryPathsAreMadeCanonical) {
  const fs::path real = agent_.temp() / "real" / "agent";
  make_executable(real);
  fs::create_directories(agent_.temp() / "links");
  // The link target is relative, "../real/agent", so it resolves against the `links` folder. The
  // next line adds a link to the whole folder.
  fs::create_symlink("../real/agent", agent_.temp() / "links" / "agent");
  fs::create_directory_symlink(agent_.temp() / "real", agent_.temp() / "linked folder");
  const std::string expected = "ExecStart=" + fs::canonical(real).string() + " start --daemon";
  // A file link, a folder link, a path with "..", and a path relative to the test's current folder
  // must all give the same canonical ExecStart line.
  const std::vector<std::string> given = {
      (agent_.temp() / "links" / "agent").string(),
      (agent_.temp() / "linked folder" / "agent").string(),
      (agent_.temp() / "real" / ".." / "real" / "agent").string(),
      fs::relative(real, fs::current_path()).string(),
  };
  for (const std::string& path : given) {
    SCOPED_TRACE(path);
    auto run = agent_.run({"service", "install", "--user", "--binary-path", path});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(lines_starting(read_file(user_unit()), "ExecStart="), std::vector<std::string>{expected});
    expect_unit_verifies(user_unit());
  }
}

TEST_F(Service, ReinstallRewritesTheUnitWhole) {
  ASSERT_EQ(agent_.run({"service", "install", "--user", "--description", "first"}).exit_status, 0);
  // The second install changes only the description and adds --config-path. The expected text
  // equals unit_file_text with the new description and the plain "start --daemon" command, so the
  // config path does not show up in the unit.
  auto again = agent_.run(
      {"service", "install", "--user", "--description", "second", "--config-path", "/etc/elsewhere.toml"});
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(read_file(user_unit()), unit_file_text(true, "second", agent_executable() + " start --daemon"));
  // After the rewrite, the unit is still the only entry in its folder.
  EXPECT_EQ(entries_in(user_unit().parent_path()), 1u);
  EXPECT_EQ(fake_.calls(), (std::vector<std::string>{"--user daemon-reload", "--user enable zyr-agent",
                                                     "--user daemon-reload", "--user enable zyr-agent"}));
}

TEST_F(Service, FailingSystemctlDuringInstallLeavesTheUnitWritten) {
  struct Case {
    std::string verb;
    std::vector<std::string> calls;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"daemon-reload",
       {"--user daemon-reload"},
       "systemctl daemon-reload failed: Failed to connect to bus: No medium found\n"},
      {"enable",
       {"--user daemon-reload", "--user enable zyr-agent"},
       "systemctl enable zyr-agent failed: Failed to connect to bus: No medium found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    // Each case gets its own fake, and its PATH entry replaces the fixture's. fail() makes one
    // verb fail with the given stderr text.
    FakeSystemctl fake;
    fake.fail(c.verb, "Failed to connect to bus: No medium found\n");
    agent_.set_env(fake.path_entry());
    // The unit is removed first, so the check at the end proves it was written anew before
    // systemctl failed.
    fs::remove(user_unit());
    auto run = agent_.run({"service", "install", "--user"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "Installing systemd service (user-level)...\n");
    // The display form keeps systemctl's trailing line break. The debug form drops that last
    // character and shows it as a literal \n, which is what substr(0, size - 1) + "\\n" builds.
    EXPECT_EQ(run.err, "Error: Command failed: " + c.text + "\nError: CommandFailed(\"" +
                           c.text.substr(0, c.text.size() - 1) + "\\n\")\n");
    EXPECT_EQ(fake.calls(), c.calls);
    EXPECT_EQ(read_file(user_unit()),
              unit_file_text(true, kDefaultDescription, agent_executable() + " start --daemon"));
  }
}

TEST_F(Service, WithoutSystemctlInstallFailsAfterWritingTheUnit) {
  TempDir empty;
  // The PATH names an empty folder, so no systemctl can be found at all.
  agent_.set_env("PATH=" + empty.path().string());
  auto run = agent_.run({"service", "install", "--user"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(
      run.err,
      failure("Command failed: Failed to execute systemctl: No such file or directory (os error 2)",
              "CommandFailed(\"Failed to execute systemctl: No such file or directory (os error 2)\")"));
  // The unit exists even though the command failed, because it is written before systemctl is run.
  EXPECT_TRUE(fs::exists(user_unit()));
}

TEST_F(Service, ASystemFolderThatIsNotAbsoluteIsRefused) {
  require_root();
  const std::string relative = "zyr-relative-units";
  agent_.set_env(std::string(kSystemUnitDirVariable) + "=" + relative);
  // This is the debug-form text, where each quote around the value is escaped once more.
  const std::string text = "ZYR_SYSTEM_UNIT_DIR must be an absolute path: \\\"" + relative + "\\\"";
  for (const char* command : {"install", "uninstall"}) {
    SCOPED_TRACE(command);
    auto run = agent_.run({"service", command});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err,
              failure("Invalid path: ZYR_SYSTEM_UNIT_DIR must be an absolute path: \"" + relative + "\"",
                      "InvalidPath(\"" + text + "\")"));
  }
  // The relative name is not created as a folder for either command.
  EXPECT_FALSE(fs::exists(relative));
  // uninstall asks is-active and stops before it looks for the file.
  EXPECT_EQ(fake_.calls(), (std::vector<std::string>{"is-active zyr-agent", "disable zyr-agent"}));
}

TEST_F(Service, UnitFolderThatCannotBeCreatedIsAnIoError) {
  // XDG_CONFIG_HOME points at a regular file, so creating systemd/user below it fails with error
  // 20. No systemctl call is made because the folder comes first.
  write_file(agent_.temp() / "a file", "");
  agent_.set_env("XDG_CONFIG_HOME=" + (agent_.temp() / "a file").string());
  auto run = agent_.run({"service", "install", "--user"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err,
            failure("IO error: Not a directory (os error 20)", "Io(\"Not a directory (os error 20)\")"));
  EXPECT_EQ(fake_.calls(), std::vector<std::string>{});
}

TEST_F(Service, UninstallStopsARunningUnitAndRemovesIt) {
  struct Case {
    std::string name;
    std::string is_active;
    int status;
    bool stopped;
  };
  // Only output that reads exactly "active" once white space is trimmed leads to a stop. "active
  // (running)" exits 0 and still causes no stop, so the exit status alone does not decide it.
  const std::vector<Case> cases = {
      {"active", "active\n", 0, true},
      {"active without a line break", "active", 0, true},
      {"active among white space", "  active \n", 0, true},
      {"inactive", "inactive\n", 3, false},
      {"activating", "activating\n", 3, false},
      {"failed", "failed\n", 3, false},
      {"active with another word", "active (running)\n", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemctl fake;
    fake.answer("is-active", {c.is_active, "", c.status});
    agent_.set_env(fake.path_entry());
    // The install runs against the same fake, which is why the expected calls begin with
    // daemon-reload and enable.
    ASSERT_EQ(agent_.run({"service", "install", "--user"}).exit_status, 0);
    auto run = agent_.run({"service", "uninstall", "--user"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, "Uninstalling systemd service (user-level)...\n" +
                           std::string(c.stopped ? "Service is running. Stopping it...\n" : "") +
                           "Service uninstalled successfully.\nUnit file removed from: " +
                           user_unit().string() + "\n");
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(fs::exists(user_unit()));
    std::vector<std::string> expected = {"--user daemon-reload", "--user enable zyr-agent",
                                         "--user is-active zyr-agent"};
    if (c.stopped) expected.push_back("--user stop zyr-agent");
    // With or without a stop, uninstall then calls disable, daemon-reload and reset-failed, in
    // that order.
    expected.insert(expected.end(),
                    {"--user disable zyr-agent", "--user daemon-reload", "--user reset-failed zyr-agent"});
    EXPECT_EQ(fake.calls(), expected);
  }
}

TEST_F(Service, SystemLevelUninstallRemovesTheSystemUnit) {
  require_root();
  fake_.answer("is-active", {"active\n", "", 0});
  ASSERT_EQ(agent_.run({"service", "install"}).exit_status, 0);
  auto run = agent_.run({"service", "uninstall"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out,
            "Uninstalling systemd service (system-level)...\nService is running. Stopping it...\n"
            "Service uninstalled successfully.\nUnit file removed from: " +
                system_unit().string() + "\n");
  EXPECT_FALSE(fs::exists(system_unit()));
  EXPECT_EQ(fake_.calls(), (std::vector<std::string>{
                               "daemon-reload", "enable zyr-agent", "is-active zyr-agent", "stop zyr-agent",
                               "disable zyr-agent", "daemon-reload", "reset-failed zyr-agent"}));
}

TEST_F(Service, UninstallOfAUnitNeverInstalledSucceeds) {
  // Failures of disable and reset-failed are accepted. Uninstall still exits 0 with empty stderr
  // and prints the unit path, although no file ever existed there.
  fake_.fail("disable", "Failed to disable unit: Unit file zyr-agent.service does not exist.\n");
  fake_.fail("reset-failed", "Failed to reset failed state of unit zyr-agent.service: Unit not loaded.\n");
  auto run = agent_.run({"service", "uninstall", "--user"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out,
            "Uninstalling systemd service (user-level)...\nService uninstalled successfully.\n"
            "Unit file removed from: " +
                user_unit().string() + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(fake_.calls(),
            (std::vector<std::string>{"--user is-active zyr-agent", "--user disable zyr-agent",
                                      "--user daemon-reload", "--user reset-failed zyr-agent"}));
}

TEST_F(Service, UninstallFailures) {
  struct Case {
    std::string name;
    std::string failing;  // the verb that fails; empty: none
    bool active;
    bool unit_is_folder;
    std::string err;
    bool unit_left;
  };
  // In the stop case the unit stays, since removal comes after the stop. In the daemon-reload case
  // the unit is gone, since the file is removed before the reload. A folder holding an entry at
  // the unit path fails the removal with error 21.
  const std::vector<Case> cases = {
      {"stop fails", "stop", true, false,
       failure("Command failed: systemctl stop zyr-agent failed: denied",
               "CommandFailed(\"systemctl stop zyr-agent failed: denied\")"),
       true},
      {"daemon-reload fails", "daemon-reload", false, false,
       failure("Command failed: systemctl daemon-reload failed: denied",
               "CommandFailed(\"systemctl daemon-reload failed: denied\")"),
       false},
      {"unit path is a folder", "", false, true,
       failure("IO error: Is a directory (os error 21)", "Io(\"Is a directory (os error 21)\")"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemctl fake;
    agent_.set_env(fake.path_entry());
    // remove_all is used because an earlier case may have left a folder at the unit path.
    fs::remove_all(user_unit());
    if (c.unit_is_folder) {
      fs::create_directories(user_unit() / "inside");
    } else {
      // The install runs before fail and answer are set, so its own systemctl calls succeed.
      ASSERT_EQ(agent_.run({"service", "install", "--user"}).exit_status, 0);
    }
    if (!c.failing.empty()) fake.fail(c.failing, "denied");
    if (c.active) fake.answer("is-active", {"active\n", "", 0});
    auto run = agent_.run({"service", "uninstall", "--user"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(fs::exists(user_unit()), c.unit_left);
  }
}

TEST_F(Service, StatusPrintsWhatSystemctlSays) {
  fake_.answer("status", {"* zyr-agent.service - ZYR Agent\n     Active: active (running)\n", "", 0});
  auto run = agent_.run({"service", "status", "--user"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  // The agent prints systemctl's stdout followed by one more line break.
  EXPECT_EQ(run.out, "* zyr-agent.service - ZYR Agent\n     Active: active (running)\n\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(fake_.calls(), std::vector<std::string>{"--user status zyr-agent"});

  auto system = agent_.run({"service", "status"});
  EXPECT_EQ(system.exit_status, 0) << system.err;
  // Without --user the status call has no prefix.
  EXPECT_EQ(fake_.calls().back(), "status zyr-agent");
}

TEST_F(Service, StatusOfAStoppedUnitFailsWithoutItsOutput) {
  struct Case {
    std::string err;
    std::string text;
  };
  // Status exit 3 with output on stdout fails the command, and that stdout is not printed. The
  // error carries systemctl's stderr, which is empty in the first case, so that message ends right
  // after "failed: ".
  for (const Case& c :
       {Case{"", "systemctl status zyr-agent failed: "},
        Case{"Unit zyr-agent.service could not be found.\n",
             "systemctl status zyr-agent failed: Unit zyr-agent.service could not be found.\n"}}) {
    SCOPED_TRACE(c.err);
    fake_.answer("status", {"* zyr-agent.service\n     Active: inactive (dead)\n", c.err, 3});
    auto run = agent_.run({"service", "status", "--user"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    // An empty stderr leaves the text unchanged. Otherwise its last line break is shown in the
    // debug form as a literal \n.
    const std::string quoted = c.err.empty() ? c.text : c.text.substr(0, c.text.size() - 1) + "\\n";
    EXPECT_EQ(run.err, "Error: Command failed: " + c.text + "\nError: CommandFailed(\"" + quoted + "\")\n");
  }
}

TEST_F(Service, SystemLevelChangesNeedRoot) {
  struct Case {
    std::string command;
    std::string out;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"install", "Installing systemd service (system-level)...\n",
       "System-level installation requires root privileges. Use --user for user-level installation or run "
       "with sudo."},
      {"uninstall", "Uninstalling systemd service (system-level)...\n",
       "System-level uninstallation requires root privileges. Use --user for user-level uninstallation or "
       "run "
       "with sudo."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Without root, both commands stop at the privilege check: no system folder is created and no
    // systemctl call is made.
    auto run = agent_.run_under(as_unprivileged(), {"service", c.command});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, failure("Permission denied: " + c.text, "PermissionDenied(\"" + c.text + "\")"));
    EXPECT_FALSE(fs::exists(system_dir()));
  }
  EXPECT_EQ(fake_.calls(), std::vector<std::string>{});
}

TEST_F(Service, UserLevelInstallNeedsNoRoot) {
  // When the tests run as root, the temporary folder is opened to others and the home folder is
  // given to the nobody ids. The unprivileged agent can then reach its files and create .config
  // there.
  if (zyr::testing::running_as_root()) {
    ASSERT_EQ(::chmod(agent_.temp().path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(agent_.home().c_str(), zyr::testing::kNobodyUid, zyr::testing::kNobodyGid), 0);
  }
  auto run = agent_.run_under(as_unprivileged(), {"service", "install", "--user"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(read_file(user_unit()),
            unit_file_text(true, kDefaultDescription, agent_executable() + " start --daemon"));
  EXPECT_EQ(fake_.calls(), (std::vector<std::string>{"--user daemon-reload", "--user enable zyr-agent"}));
}

TEST_F(Service, UserLevelWithoutAConfigurationFolderFails) {
  if (!zyr::testing::running_as_root()) GTEST_SKIP() << "needs a user without a home: switching needs root";
  // An id without an entry in the password database, and no HOME: no folder to find.
  agent_.set_env("HOME=");
  // Mode 0755 lets the switched user pass through the temporary folder.
  ASSERT_EQ(::chmod(agent_.temp().path().c_str(), 0755), 0);
  for (const char* command : {"install", "uninstall"}) {
    SCOPED_TRACE(command);
    // The same failure is expected from install and uninstall, since neither can find a
    // configuration folder.
    auto run = agent_.run_under(as_unprivileged(48213, 48213), {"service", command, "--user"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, failure("Invalid path: Cannot determine config directory",
                               "InvalidPath(\"Cannot determine config directory\")"));
  }
  // uninstall asks systemctl about the unit before it looks for the file.
  EXPECT_EQ(fake_.calls(),
            (std::vector<std::string>{"--user is-active zyr-agent", "--user disable zyr-agent"}));
}

}  // namespace
}  // namespace zyr::cli
