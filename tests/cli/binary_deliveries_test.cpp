// How the real binary writes and reads files: a delivered file is flushed to
// disk before it is reported, a run-now ended by a signal leaves no temporary
// file, and files an operator names must be bounded regular files.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "commands_test_support.hpp"
#include "fault_injection.hpp"
#include "running_agent.hpp"
#include "support/as_user.hpp"
#include "support/conditions.hpp"
#include "support/foreign_holder.hpp"
#include "support/ignored_sigpipe.hpp"
#include "support/umask.hpp"

namespace zyr::cli {
namespace {

namespace fs = std::filesystem;
using testing::AgentBinary;
using testing::create_job;
using testing::fault_environment;
using testing::has_temporary;
using testing::lines_of;
using testing::open_agent_db;
using testing::query_rows;
using testing::read_trace;
using testing::RunningAgent;
using testing::with_entries;
using testing::write_agent_config;
using zyr::testing::read_file;
using zyr::testing::wait_until;
using zyr::testing::write_file;

// One system call as strace printed it, with its time.
struct Call {
  double time = 0;
  std::string text;
};

// The calls of every thread (strace -ff -ttt writes a file per thread), in
// the order they were made.
std::vector<Call> traced_calls(const fs::path& folder, const std::string& prefix) {
  std::vector<Call> calls;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      const auto space = line.find(' ');
      if (space == std::string::npos) continue;
      calls.push_back({std::stod(line.substr(0, space)), line.substr(space + 1)});
    }
  }
  std::stable_sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.time < b.time; });
  return calls;
}

// The descriptor a call returned: the number after the last " = ".
std::string returned_fd(const std::string& call) {
  const auto equals = call.rfind(" = ");
  return equals == std::string::npos ? std::string() : call.substr(equals + 3);
}

std::size_t find_call(const std::vector<Call>& calls, std::size_t from,
                      const std::vector<std::string>& parts) {
  for (std::size_t i = from; i < calls.size(); ++i) {
    if (std::all_of(parts.begin(), parts.end(),
                    [&](const std::string& part) { return calls[i].text.find(part) != std::string::npos; })) {
      return i;
    }
  }
  return calls.size();
}

// The order a power cut must not break: the temporary file is created 0600
// without a name, its bytes are flushed before it is linked in and renamed
// over the destination, and the folder after the rename.
TEST(Deliveries, LocalCopyIsFlushedBeforeAndAfterTheRename) {
  AgentBinary agent;
  write_agent_config(agent);
  const fs::path out = agent.temp() / "out";
  fs::create_directory(out);
  write_file(agent.temp() / "source.txt", "payload");
  write_file(out / "destination.txt", "old");
  ::chmod((out / "destination.txt").c_str(), 0644);
  const std::string id = create_job(agent, agent.temp() / "source.txt", out / "destination.txt");
  ASSERT_FALSE(id.empty());

  // LeakSanitizer cannot run under a tracer.
  agent.set_env("ASAN_OPTIONS=detect_leaks=0");
  const fs::path traces = agent.temp() / "traces";
  fs::create_directory(traces);
  auto run = agent.run_under(
      {"/usr/bin/strace", "-ff", "-ttt", "-e", "trace=openat,fsync,linkat,rename,renameat,renameat2", "-o",
       (traces / "call").string()},
      {"jobs", "run-now", "--id", id});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(read_file(out / "destination.txt"), "payload");

  const auto calls = traced_calls(traces, "call");
  const std::size_t created = find_call(calls, 0, {"openat(", "\"" + out.string() + "\"", "O_TMPFILE"});
  ASSERT_LT(created, calls.size()) << "no unnamed temporary file was created";
  EXPECT_NE(calls[created].text.find(", 0600)"), std::string::npos) << calls[created].text;
  const std::string file_fd = returned_fd(calls[created].text);
  const std::size_t linked = find_call(calls, created, {"linkat(", ".destination.txt.zyr-tmp-"});
  ASSERT_LT(linked, calls.size()) << "the temporary file was not linked in";
  const std::size_t renamed = find_call(calls, linked, {"rename", ".destination.txt.zyr-tmp-"});
  ASSERT_LT(renamed, calls.size()) << "the temporary file was not renamed";
  const std::size_t file_synced = find_call(calls, created, {"fsync(" + file_fd + ")"});
  EXPECT_LT(file_synced, linked) << "the file was not flushed before it was linked in";
  const std::size_t folder_opened =
      find_call(calls, renamed, {"openat(", "\"" + out.string() + "\"", "O_DIRECTORY"});
  ASSERT_LT(folder_opened, calls.size()) << "the folder was not opened after the rename";
  // Abandoned temporaries are looked up by name: the folder is never read.
  EXPECT_EQ(find_call(calls, 0, {"openat(", "\"" + out.string() + "\"", "O_DIRECTORY"}), folder_opened)
      << "the folder was opened before the rename";
  EXPECT_LT(find_call(calls, folder_opened, {"fsync(" + returned_fd(calls[folder_opened].text) + ")"}),
            calls.size())
      << "the folder was not flushed after the rename";
}

// Feeds a FIFO a line every few milliseconds until stopped, so that a copy
// reading it never ends by itself.
class EndlessSource final {
 public:
  explicit EndlessSource(fs::path fifo) : fifo_(std::move(fifo)) {
    writer_ = std::thread([this] { feed(); });
  }
  ~EndlessSource() {
    stop_ = true;
    writer_.join();
  }
  bool opened() const { return opened_; }

 private:
  void feed() {
    int fd = -1;
    while (!stop_ && fd < 0) {
      fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO until a reader is there
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    opened_ = fd >= 0;
    while (!stop_ && fd >= 0) {
      if (::write(fd, "more bytes\n", 11) < 0 && errno == EPIPE) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (fd >= 0) ::close(fd);
  }

  fs::path fifo_;
  const zyr::testing::IgnoredSigpipe ignored_;  // the reader goes away while we write
  std::atomic<bool> stop_{false};
  std::atomic<bool> opened_{false};
  std::thread writer_;
};

// True while a signal sent to process `pid` waits to be delivered.
bool signal_pending(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if ((line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) &&
        line.find_first_not_of("0", line.find_first_not_of(" \t", 7)) != std::string::npos)
      return true;
  }
  return false;
}

// True when process `pid` has a file in `folder` open other than `except`: the
// temporary file of a copy under way, named or not.
bool writes_into(pid_t pid, const fs::path& folder, const fs::path& except = {}) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.parent_path() == folder && target != except) return true;
  }
  return false;
}

// An agent home with a job that copies the FIFO "endless" to out/copy.bin.
struct FifoJob {
  fs::path fifo;
  fs::path out;
  std::string id;
};

FifoJob fifo_job(AgentBinary& agent, const std::string& protocol) {
  write_agent_config(agent);
  FifoJob job{agent.temp() / "endless", agent.temp() / "out", {}};
  EXPECT_EQ(::mkfifo(job.fifo.c_str(), 0600), 0);
  fs::create_directory(job.out);
  job.id = create_job(agent, job.fifo, job.out / "copy.bin", protocol);
  return job;
}

TEST(Deliveries, RunNowEndedByASignalCancelsTheTransferAndLeavesNoTemporaryFile) {
  struct Case {
    const char* protocol;
    int signal_number;
    const char* signal_name;
    bool copies_while_read;  // the local copy writes as it reads; the bridge hashes the source first
  };
  const Case cases[] = {
      {"local", SIGINT, "SIGINT", true},
      {"local", SIGTERM, "SIGTERM", true},
      {"bridge", SIGINT, "SIGINT", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + " " + c.signal_name);
    AgentBinary agent;
    const FifoJob job = fifo_job(agent, c.protocol);
    const fs::path& fifo = job.fifo;
    const fs::path& out = job.out;
    const std::string& id = job.id;
    ASSERT_FALSE(id.empty());

    auto env = testing::agent_environment(agent.home());
    env.push_back("ZYR_LOG=off");
    RunningAgent running({"jobs", "run-now", "--id", id}, env, agent.temp().path());
    EndlessSource source(fifo);
    ASSERT_TRUE(wait_until([&] { return source.opened(); })) << running.err();
    if (c.copies_while_read) {
      ASSERT_TRUE(wait_until([&] { return writes_into(running.pid(), out); })) << running.err();
    }
    running.send_signal(c.signal_number);

    const auto status = running.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "the agent did not end after " << c.signal_name;
    EXPECT_EQ(*status, 128 + c.signal_number) << running.err();
    const std::string failure = std::string("Interrupted by ") + c.signal_name;
    EXPECT_EQ(running.err(),
              "Job failed: " + failure + "\nError: \"Job execution failed: " + failure + "\"\n");
    EXPECT_FALSE(has_temporary(out));
    EXPECT_FALSE(fs::exists(out / "copy.bin"));
  }
}

// A signal that comes once the commit has begun (here while the file's flush
// is held) no longer stops the run: the destination is the new file, and the
// run is reported and recorded as delivered; the exit status tells of the signal.
TEST(Deliveries, RunNowSignalledDuringTheCommitEndsAsTheCommitDoes) {
  struct Case {
    const char* protocol;
    int signal_number;
  };
  for (const Case& c : {Case{"local", SIGINT}, Case{"local", SIGTERM}, Case{"bridge", SIGINT}}) {
    SCOPED_TRACE(std::string(c.protocol) + " " + std::to_string(c.signal_number));
    AgentBinary agent;
    write_agent_config(agent);
    write_file(agent.temp() / "source.bin", "delivered");
    const fs::path out = agent.temp() / "out";
    fs::create_directory(out);
    write_file(out / "copy.bin", "old");
    const std::string id = create_job(agent, agent.temp() / "source.bin", out / "copy.bin", c.protocol);
    ASSERT_FALSE(id.empty());

    const fs::path gate = agent.temp() / "gate";
    const auto env = with_entries(
        agent.env(), fault_environment({out.string()}, "fsync:1:PAUSE", agent.temp() / "trace", gate));
    RunningAgent running({"jobs", "run-now", "--id", id}, env, agent.temp().path());
    ASSERT_TRUE(wait_until([&] { return fs::exists(gate.string() + ".reached"); })) << running.err();
    running.send_signal(c.signal_number);
    ASSERT_TRUE(wait_until([&] { return !signal_pending(running.pid()); }));
    write_file(gate.string() + ".open", "");

    const auto status = running.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 128 + c.signal_number) << running.err();
    EXPECT_EQ(running.err(), "");
    EXPECT_EQ(read_file(out / "copy.bin"), "delivered");
    EXPECT_FALSE(has_temporary(out));
    auto db = open_agent_db(agent);
    const auto runs = query_rows(db, "SELECT id, status FROM job_runs");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0][1], "success");
    EXPECT_EQ(running.out(), "Running job " + id +
                                 " immediately...\nJob completed successfully. Run ID: " + runs[0][0] + "\n");
  }
}

// kill -9 in the middle of a copy: an unnamed temporary file goes with the
// process; a named one (a file system without unnamed files) is left, and the
// next replacement of the same destination removes it.
TEST(Deliveries, AKilledCopyLeavesNoTemporaryFileForLong) {
  struct Case {
    const char* name;
    const char* rules;
    bool left_by_the_kill;
  };
  for (const Case& c : {Case{"unnamed", "", false}, Case{"named", "tmpfile:*:EOPNOTSUPP", true}}) {
    SCOPED_TRACE(c.name);
    AgentBinary agent;
    const FifoJob job = fifo_job(agent, "local");
    const fs::path& fifo = job.fifo;
    const fs::path& out = job.out;
    const std::string& killed = job.id;
    write_file(out / "copy.bin", "old");
    write_file(agent.temp() / "source.bin", "fresh");
    const std::string next = create_job(agent, agent.temp() / "source.bin", out / "copy.bin");
    ASSERT_FALSE(killed.empty());
    ASSERT_FALSE(next.empty());
    const auto faults = fault_environment({out.string()}, c.rules, agent.temp() / "trace");
    for (const auto& entry : faults) agent.set_env(entry);

    {
      RunningAgent running({"jobs", "run-now", "--id", killed}, agent.env(), agent.temp().path());
      EndlessSource source(fifo);
      ASSERT_TRUE(wait_until([&] { return source.opened(); })) << running.err();
      ASSERT_TRUE(wait_until([&] { return writes_into(running.pid(), out, out / "copy.bin"); }));
      running.send_signal(SIGKILL);
      ASSERT_TRUE(running.wait_exit().has_value());
    }
    EXPECT_EQ(has_temporary(out), c.left_by_the_kill);
    // Under a name derived from the destination's, which the next replacement
    // looks up instead of listing the folder.
    EXPECT_EQ(fs::exists(out / ".copy.bin.zyr-tmp-0"), c.left_by_the_kill);
    EXPECT_EQ(read_file(out / "copy.bin"), "old");

    const auto run = agent.run({"jobs", "run-now", "--id", next});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(read_file(out / "copy.bin"), "fresh");
    EXPECT_FALSE(has_temporary(out));
  }
}

// kill -9 at the placing of a complete file. A new destination is linked in
// under its own name: no temporary name exists at any moment, so nothing is
// left. A replacement's temporary name lives from its link to the rename
// only; one a kill leaves there is removed by the next replacement.
TEST(Deliveries, AKillAtThePlacingOfTheFileLeavesOnlyWhatTheNextRunRemoves) {
  struct Case {
    const char* name;
    bool replaces;
    const char* held;         // the call the kill comes at
    const char* destination;  // what the destination then holds, "" for none
    bool temporary_left;
  };
  const Case cases[] = {
      {"new, before its link", false, "link:1:PAUSE", "", false},
      {"new, after its link (the folder's flush)", false, "fsync:2:PAUSE", "fresh", false},
      {"replacement, between its link and the rename", true, "rename:1:PAUSE", "old", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentBinary agent;
    write_agent_config(agent);
    const fs::path out = agent.temp() / "out";
    fs::create_directory(out);
    write_file(agent.temp() / "source.bin", "fresh");
    if (c.replaces) write_file(out / "copy.bin", "old");
    const std::string id = create_job(agent, agent.temp() / "source.bin", out / "copy.bin");
    ASSERT_FALSE(id.empty());
    const fs::path gate = agent.temp() / "gate";
    const fs::path trace = agent.temp() / "trace";
    const auto env = with_entries(agent.env(), fault_environment({out.string()}, c.held, trace, gate));
    {
      RunningAgent running({"jobs", "run-now", "--id", id}, env, agent.temp().path());
      ASSERT_TRUE(wait_until([&] { return fs::exists(gate.string() + ".reached"); })) << running.err();
      running.send_signal(SIGKILL);
      ASSERT_TRUE(running.wait_exit().has_value());
    }
    const fs::path temporary = out / ".copy.bin.zyr-tmp-0";
    std::vector<std::string> links;
    bool renamed = false;
    for (const auto& call : read_trace(trace)) {
      if (call.name == "link") links.push_back(call.path);
      renamed = renamed || call.name == "rename";
    }
    EXPECT_EQ(links, std::vector<std::string>{(c.replaces ? temporary : out / "copy.bin").string()});
    EXPECT_EQ(renamed, c.replaces);
    if (*c.destination == '\0') {
      EXPECT_FALSE(fs::exists(out / "copy.bin"));
    } else {
      EXPECT_EQ(read_file(out / "copy.bin"), c.destination);
    }
    EXPECT_EQ(has_temporary(out), c.temporary_left);
    if (c.temporary_left) {
      EXPECT_EQ(read_file(temporary), "fresh");
    }

    write_file(agent.temp() / "source.bin", "fresher");
    const auto run = agent.run({"jobs", "run-now", "--id", id});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(read_file(out / "copy.bin"), "fresher");
    EXPECT_FALSE(has_temporary(out));
  }
}

// Another local user who holds every name a temporary of the destination
// would take, each file locked, in a shared landing folder: every run still
// delivers, where the file system offers unnamed files and where it does not,
// and that user's files stay as they were.
TEST(Deliveries, AnotherUsersLockedFilesAtTheTemporaryNamesNeverStopARun) {
  if (!zyr::testing::running_as_root()) GTEST_SKIP() << "another user's files need root";
  for (const char* rules : {"", "tmpfile:*:EOPNOTSUPP"}) {
    SCOPED_TRACE(*rules == '\0' ? "unnamed" : "named");
    AgentBinary agent;
    write_agent_config(agent);
    ASSERT_EQ(::chmod(agent.temp().path().c_str(), 0755), 0);
    const fs::path landing = agent.temp() / "landing";
    fs::create_directory(landing);
    ASSERT_EQ(::chmod(landing.c_str(), 01777), 0);
    std::vector<std::string> names;
    for (int slot = 0; slot < 8; ++slot) names.push_back(".report.csv.zyr-tmp-" + std::to_string(slot));
    const zyr::testing::ForeignHolder holder(landing, names);
    ASSERT_TRUE(holder.ready());
    std::vector<ino_t> inodes;
    for (const auto& name : names) {
      struct stat st {};
      ASSERT_EQ(::lstat((landing / name).c_str(), &st), 0);
      inodes.push_back(st.st_ino);
    }
    const fs::path source = agent.temp() / "source.csv";
    const std::string id = create_job(agent, source, landing / "report.csv");
    ASSERT_FALSE(id.empty());
    for (const auto& entry : fault_environment({landing.string()}, rules, agent.temp() / "trace"))
      agent.set_env(entry);

    // The first run makes report.csv, the others replace it.
    for (const std::string content : {"first\n", "second\n", "third\n"}) {
      write_file(source, content);
      const auto run = agent.run({"jobs", "run-now", "--id", id});
      EXPECT_EQ(run.exit_status, 0) << run.err;
      EXPECT_EQ(read_file(landing / "report.csv"), content);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(names[i]);
      struct stat st {};
      ASSERT_EQ(::lstat((landing / names[i]).c_str(), &st), 0);
      EXPECT_EQ(st.st_ino, inodes[i]);
      EXPECT_EQ(st.st_uid, zyr::testing::kNobodyUid);
      EXPECT_EQ(read_file(landing / names[i]), "theirs\n");
    }
    const auto entries = std::distance(fs::directory_iterator(landing), fs::directory_iterator());
    EXPECT_EQ(entries, static_cast<std::ptrdiff_t>(names.size() + 1));
  }
}

// Where the file system offers no unnamed files (some FUSE mounts), the
// temporary of a new destination has its name from the start: it is the
// owner's alone while written, though the destination is to get the source's
// 0644 under umask 022 (which the commit gives it).
TEST(Deliveries, ANamedTemporaryIsTheOwnersAloneWhileWritten) {
  const zyr::testing::Umask mask(022);
  AgentBinary agent;
  const FifoJob job = fifo_job(agent, "local");
  ASSERT_FALSE(job.id.empty());
  ASSERT_EQ(::chmod(job.fifo.c_str(), 0644), 0);
  for (const auto& entry :
       fault_environment({job.out.string()}, "tmpfile:*:EOPNOTSUPP", agent.temp() / "trace"))
    agent.set_env(entry);
  const fs::path temporary = job.out / ".copy.bin.zyr-tmp-0";
  RunningAgent running({"jobs", "run-now", "--id", job.id}, agent.env(), agent.temp().path());
  EndlessSource source(job.fifo);
  ASSERT_TRUE(wait_until([&] { return source.opened() && fs::exists(temporary); })) << running.err();
  struct stat written {};
  ASSERT_EQ(::stat(temporary.c_str(), &written), 0);
  EXPECT_EQ(written.st_mode & 07777, 0600u);
  running.send_signal(SIGINT);
  ASSERT_TRUE(running.wait_exit().has_value());
  EXPECT_FALSE(has_temporary(job.out));
}

TEST(Deliveries, ConfigurationThatIsNotABoundedRegularFileIsRefused) {
  AgentBinary agent;
  const fs::path fifo = agent.temp() / "config.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path huge = agent.temp() / "huge.toml";
  write_file(huge, "app_version = \"0.6.1\"\n" + std::string(std::size_t{1} << 20, '#'));
  struct Case {
    fs::path config;
    std::string error;
  };
  const Case cases[] = {
      {"/dev/zero", "Error: ReadError(\"not a regular file\")\n"},
      {fifo, "Error: ReadError(\"not a regular file\")\n"},
      {huge, "Error: ReadError(\"larger than the limit of 1048576 bytes\")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    RunningAgent running({"status", "--config", c.config.string()}, testing::agent_environment(agent.home()),
                         agent.temp().path());
    const auto status = running.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "the agent hung reading " << c.config;
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(running.err(), c.error);
  }
}

}  // namespace
}  // namespace zyr::cli
