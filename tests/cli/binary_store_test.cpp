// The store as the binary uses it: what a fresh store and one run cost in
// flushes (traced by the tests' fault library), an interrupted flush made
// again, and commands committing to one store at once.

#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands_test_support.hpp"
#include "fault_injection.hpp"
#include "process_runner.hpp"

namespace zyr::cli::testing {
namespace {

namespace fs = std::filesystem;
using zyr::testing::write_file;

ProcessResult run_with(const AgentBinary& agent, const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> argv = {ZYR_AGENT_CLI_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, with_entries(agent.env(), extra_env));
}

std::vector<std::string> create_args(const fs::path& source, const fs::path& destination) {
  return {"jobs",    "create",        "-s", source.string(),      "-d", destination.string(), "--schedule",
          "oneshot", "--max-retries", "0",  "--retry-backoff-ms", "0"};
}

// The flushes (fsync, fdatasync) of `calls` on paths under `prefix`.
int flushes(const std::vector<TracedCall>& calls, const fs::path& prefix) {
  int count = 0;
  for (const TracedCall& call : calls) {
    if ((call.name == "fsync" || call.name == "fdatasync") && call.path.starts_with(prefix.string())) ++count;
  }
  return count;
}

class BinaryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    write_agent_config(agent_);
    fs::create_directories(out());
    write_file(source(), std::string(4096, 's'));
  }

  fs::path data() const { return agent_database(agent_).parent_path(); }
  fs::path out() const { return agent_.temp() / "out"; }
  fs::path source() const { return agent_.temp() / "source.bin"; }

  AgentBinary agent_;
};

TEST_F(BinaryStore, AFreshStoreAndOneRunCostFewFlushes) {
  const fs::path create_trace = agent_.temp() / "create.trace";
  const auto created = run_with(agent_, create_args(source(), out() / "copy.bin"),
                                fault_environment({data()}, "", create_trace));
  ASSERT_EQ(created.exit_status, 0) << created.err;
  // Switching the new file to the log, the schema in one commit, the job in
  // another; on the old form each schema step was a commit of its own.
  const int fresh = flushes(read_trace(create_trace), data());
  EXPECT_GE(fresh, 2);
  EXPECT_LE(fresh, 8);

  auto db = open_agent_db(agent_);
  const auto ids = query_rows(db, "SELECT id FROM jobs");
  ASSERT_EQ(ids.size(), 1u);
  const fs::path run_trace = agent_.temp() / "run.trace";
  const auto ran = run_with(agent_, {"jobs", "run-now", "--id", ids[0][0]},
                            fault_environment({data(), out()}, "", run_trace));
  ASSERT_EQ(ran.exit_status, 0) << ran.err;
  const auto calls = read_trace(run_trace);
  // The run's one commit; the delivered file and its folder besides.
  EXPECT_EQ(flushes(calls, data()), 1);
  EXPECT_LE(flushes(calls, data()) + flushes(calls, out()), 3);
}

TEST_F(BinaryStore, AnInterruptedFlushOfTheCommitIsMadeAgain) {
  const auto created = run_with(agent_, create_args(source(), out() / "copy.bin"));
  ASSERT_EQ(created.exit_status, 0) << created.err;
  auto db = open_agent_db(agent_);
  const auto ids = query_rows(db, "SELECT id FROM jobs");
  ASSERT_EQ(ids.size(), 1u);

  const fs::path trace = agent_.temp() / "run.trace";
  const auto ran = run_with(agent_, {"jobs", "run-now", "--id", ids[0][0]},
                            fault_environment({data()}, "fdatasync:1:EINTR", trace));
  EXPECT_EQ(ran.exit_status, 0) << ran.out << ran.err;
  std::vector<TracedCall> syncs;
  for (const TracedCall& call : read_trace(trace))
    if (call.name == "fdatasync") syncs.push_back(call);
  ASSERT_GE(syncs.size(), 2u);
  EXPECT_TRUE(syncs[0].struck);
  EXPECT_FALSE(syncs[1].struck);
  EXPECT_EQ(syncs[1].path, syncs[0].path);
  EXPECT_EQ(query_rows(db, "SELECT status FROM job_runs"),
            (std::vector<std::vector<std::string>>{{"success"}}));
}

TEST_F(BinaryStore, CommandsStartedTogetherAllCommit) {
  constexpr int kCommands = 4;
  // Each wave starts its commands at once: the first on a home without a
  // store, so that they create and migrate it together.
  auto run_together = [&](auto args_of) {
    std::latch start(kCommands);
    std::vector<ProcessResult> results(kCommands);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCommands; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = run_with(agent_, args_of(i));
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const ProcessResult& result : results) EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  };
  run_together([&](int i) { return create_args(source(), out() / ("copy-" + std::to_string(i))); });
  auto db = open_agent_db(agent_);
  const auto ids = query_rows(db, "SELECT id FROM jobs ORDER BY destination");
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kCommands));

  run_together([&](int i) { return std::vector<std::string>{"jobs", "run-now", "--id", ids[i][0]}; });
  EXPECT_EQ(query_rows(db, "SELECT count(*) FROM job_runs WHERE status = 'success'"),
            (std::vector<std::vector<std::string>>{{std::to_string(kCommands)}}));
  for (int i = 0; i < kCommands; ++i) EXPECT_TRUE(fs::exists(out() / ("copy-" + std::to_string(i))));
}

}  // namespace
}  // namespace zyr::cli::testing
