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
#include "running_agent.hpp"
#include "support/conditions.hpp"
#include "support/ignored_sigpipe.hpp"

namespace zyr::cli {
namespace {

namespace fs = std::filesystem;
using testing::AgentBinary;
using testing::lines_of;
using testing::open_agent_db;
using testing::query_rows;
using testing::RunningAgent;
using testing::write_agent_config;
using zyr::testing::read_file;
using zyr::testing::wait_until;
using zyr::testing::write_file;

std::string create_job(AgentBinary& agent, const fs::path& source, const fs::path& destination,
                       const std::string& protocol = "local") {
  auto run = agent.run({"jobs", "create", "-s", source.string(), "-d", destination.string(), "-p", protocol,
                        "--schedule", "oneshot", "--max-retries", "0", "--retry-backoff-ms", "0"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  auto db = open_agent_db(agent);
  const auto ids = query_rows(db, "SELECT id FROM jobs");
  return ids.size() == 1 ? ids[0][0] : std::string();
}

bool has_temporary(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().find(".zyr-tmp-") != std::string::npos) return true;
  }
  return false;
}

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

// The order a power cut must not break: the temporary file is created 0600,
// its bytes are flushed before the rename, and the folder after it.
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
  auto run =
      agent.run_under({"/usr/bin/strace", "-ff", "-ttt", "-e", "trace=openat,fsync,rename,renameat,renameat2",
                       "-o", (traces / "call").string()},
                      {"jobs", "run-now", "--id", id});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(read_file(out / "destination.txt"), "payload");

  const auto calls = traced_calls(traces, "call");
  const std::size_t created = find_call(calls, 0, {"openat(", ".destination.txt.zyr-tmp-", "O_CREAT"});
  ASSERT_LT(created, calls.size()) << "no temporary file was created";
  EXPECT_NE(calls[created].text.find("O_EXCL"), std::string::npos) << calls[created].text;
  EXPECT_NE(calls[created].text.find(", 0600)"), std::string::npos) << calls[created].text;
  const std::string file_fd = returned_fd(calls[created].text);
  const std::size_t renamed = find_call(calls, created, {"rename", ".destination.txt.zyr-tmp-"});
  ASSERT_LT(renamed, calls.size()) << "the temporary file was not renamed";
  const std::size_t file_synced = find_call(calls, created, {"fsync(" + file_fd + ")"});
  EXPECT_LT(file_synced, renamed) << "the file was not flushed before the rename";
  const std::size_t folder_opened =
      find_call(calls, renamed, {"openat(", "\"" + out.string() + "\"", "O_DIRECTORY"});
  ASSERT_LT(folder_opened, calls.size()) << "the folder was not opened after the rename";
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
    write_agent_config(agent);
    const fs::path fifo = agent.temp() / "endless";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path out = agent.temp() / "out";
    fs::create_directory(out);
    const std::string id = create_job(agent, fifo, out / "copy.bin", c.protocol);
    ASSERT_FALSE(id.empty());

    auto env = testing::agent_environment(agent.home());
    env.push_back("ZYR_LOG=off");
    RunningAgent running({"jobs", "run-now", "--id", id}, env, agent.temp().path());
    EndlessSource source(fifo);
    ASSERT_TRUE(wait_until([&] { return source.opened(); })) << running.err();
    if (c.copies_while_read) {
      ASSERT_TRUE(wait_until([&] { return has_temporary(out); })) << running.err();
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
