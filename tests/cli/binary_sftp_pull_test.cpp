// The real binary pulling over SFTP from servers that answer a read with
// fewer bytes than asked: the run succeeds with the whole file, or fails and
// keeps the old destination; it never reports a cut file as a success.

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands_test_support.hpp"
#include "peers/sftp_server.hpp"
#include "running_agent.hpp"

namespace zyr::cli {
namespace {

namespace fs = std::filesystem;
using testing::AgentBinary;
using zyr::testing::PythonSftpServer;
using zyr::testing::PythonSftpServerOptions;

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + i / 4096) & 0xff);
  return bytes;
}

TEST(SftpPullRunNow, AServerThatAnswersReadsShortIsReadWholeOrTheRunFails) {
  struct Case {
    const char* name;
    PythonSftpServerOptions server;
    bool completes;
  };
  const std::vector<Case> cases = {
      {"reads capped at 10000 bytes, no sizes", {.read_cap = 10000, .sizes = false}, true},
      {"reads capped at 10000 bytes, sizes given", {.read_cap = 10000}, true},
      {"reads answered with no bytes, no sizes", {.sizes = false, .empty_reads = true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = PythonSftpServer::start(c.server);
    ASSERT_TRUE(server.has_value()) << server.error();
    const std::string content = pattern(29999);
    (*server)->put_file("report.bin", content);

    AgentBinary agent;
    testing::write_agent_config(agent);
    const fs::path known_hosts = agent.temp() / "known_hosts";
    zyr::testing::write_file(known_hosts, (*server)->known_hosts_line() + "\n");
    agent.set_env("ZYR_KNOWN_HOSTS=" + known_hosts.string());
    const fs::path destination = agent.temp() / "pulled.bin";
    zyr::testing::write_file(destination, "the old copy");
    auto created = agent.run({"jobs", "create", "-s", "report.bin", "-d", destination.string(), "-p", "sftp",
                              "--schedule", "oneshot", "--max-retries", "0", "--retry-backoff-ms", "0"});
    ASSERT_EQ(created.exit_status, 0) << created.err;
    auto db = testing::open_agent_db(agent);
    const auto ids = testing::query_rows(db, "SELECT id FROM jobs");
    ASSERT_EQ(ids.size(), 1u);
    const std::string id = ids[0][0];
    testing::exec_sql(db, fmt::format("UPDATE jobs SET host = '127.0.0.1', port = {}, username = '{}', "
                                      "private_key_path = '{}'",
                                      (*server)->port(), (*server)->user(), (*server)->key_path().string()));

    auto run = agent.run({"jobs", "run-now", "--id", id});
    const auto runs = testing::query_rows(db, "SELECT status FROM job_runs");
    ASSERT_EQ(runs.size(), 1u);
    if (c.completes) {
      EXPECT_EQ(run.exit_status, 0) << run.err;
      EXPECT_EQ(runs[0][0], "success");
      const std::string pulled = zyr::testing::read_file(destination);
      EXPECT_TRUE(pulled == content) << pulled.size() << " bytes";
    } else {
      EXPECT_EQ(run.exit_status, 1) << run.out;
      EXPECT_NE(
          run.err.find("Failed to read remote data: [-31] SFTP Protocol badness: a read at offset 0 was "
                       "answered with no data"),
          std::string::npos)
          << run.err;
      EXPECT_EQ(runs[0][0], "failed");
      EXPECT_EQ(zyr::testing::read_file(destination), "the old copy");
    }
  }
}

}  // namespace
}  // namespace zyr::cli
