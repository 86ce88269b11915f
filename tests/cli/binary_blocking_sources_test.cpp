// Remote uploads whose local source blocks the open (a FIFO that no one
// writes): the real binary still ends promptly on SIGTERM, both in `jobs
// run-now` and at the shutdown of `start`, against real FTP and SSH servers.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands_test_support.hpp"
#include "jobs/persistence.hpp"
#include "log_assertions.hpp"
#include "peers/ftp_fixture.hpp"
#include "peers/sshd_fixture.hpp"
#include "running_agent.hpp"
#include "support/conditions.hpp"

namespace zyr::cli::testing {
namespace {

namespace fs = std::filesystem;
using zyr::testing::FtpServer;
using zyr::testing::SshdServer;
using zyr::testing::wait_until;

constexpr const char* kJobId = "0f0f0f0f-1111-4222-8333-444444444444";

// The server a job uploads to, and what the agent needs to reach it.
struct Peer {
  std::unique_ptr<FtpServer> ftp;
  std::unique_ptr<SshdServer> sshd;
  jobs::ScheduledJob job;
  std::vector<std::string> env;  // added to the agent's environment
};

// A pyftpdlib server (the job carries no password: the agent logs in with an
// empty one) or an sshd that knows the fixture's key.
std::unique_ptr<Peer> start_peer(const std::string& protocol, const fs::path& folder) {
  auto peer = std::make_unique<Peer>();
  peer->job.protocol = protocol;
  peer->job.host = "127.0.0.1";
  if (protocol == "ftp") {
    auto started = FtpServer::start({.password = ""});
    EXPECT_TRUE(started.has_value()) << started.error();
    if (!started) return nullptr;
    peer->ftp = std::move(*started);
    peer->job.port = peer->ftp->port();
    peer->job.username = peer->ftp->user();
  } else {
    auto started = SshdServer::start();
    EXPECT_TRUE(started.has_value()) << started.error();
    if (!started) return nullptr;
    peer->sshd = std::move(*started);
    peer->job.port = peer->sshd->port();
    peer->job.username = peer->sshd->user();
    peer->job.private_key_path = peer->sshd->key_path().string();
    const fs::path known_hosts = folder / "known_hosts";
    zyr::testing::write_file(known_hosts, peer->sshd->known_hosts_line() + "\n");
    peer->env.push_back("ZYR_KNOWN_HOSTS=" + known_hosts.string());
  }
  return peer;
}

// Saves the peer's job, uploading a FIFO that no one writes on `schedule`;
// the agent's environment to run it with.
std::vector<std::string> save_blocked_job(AgentBinary& agent, Peer& peer, const std::string& schedule) {
  const fs::path fifo = agent.temp() / "source.fifo";
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  peer.job.id = kJobId;
  peer.job.name = "blocked";
  peer.job.schedule = schedule;
  peer.job.source = fifo.string();
  peer.job.destination = "uploaded.bin";
  peer.job.created_at = "2025-01-01T00:00:00+00:00";
  peer.job.max_retries = 0;
  peer.job.retry_backoff_ms = 0;
  auto db = open_agent_db(agent);
  auto saved = jobs::save_job(db, peer.job);
  EXPECT_TRUE(saved.has_value()) << saved.error();
  auto env = agent.env();
  env.insert(env.end(), peer.env.begin(), peer.env.end());
  return env;
}

// True when some thread of `pid` sleeps in the open of a FIFO, waiting for
// the other end.
bool waits_in_fifo_open(pid_t pid) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream wchan(task.path() / "wchan");
    std::string where;
    std::getline(wchan, where);
    if (where == "wait_for_partner") return true;
  }
  return false;
}

std::string job_run_count(AgentBinary& agent) {
  auto db = open_agent_db(agent);
  const auto rows = query_rows(db, "SELECT COUNT(*) FROM job_runs");
  return rows.size() == 1 ? rows[0][0] : "?";
}

const char* const kProtocols[] = {"ftp", "sftp"};

TEST(BlockingSources, RunNowEndsOnSigtermWhileTheSourceOpenWaits) {
  for (const std::string protocol : kProtocols) {
    SCOPED_TRACE(protocol);
    AgentBinary agent;
    write_agent_config(agent);
    auto peer = start_peer(protocol, agent.temp().path());
    ASSERT_NE(peer, nullptr);
    const auto env = save_blocked_job(agent, *peer, "oneshot");
    ASSERT_FALSE(HasFailure());
    RunningAgent running({"jobs", "run-now", "--id", kJobId}, env, agent.temp().path());
    ASSERT_TRUE(wait_until([&] { return waits_in_fifo_open(running.pid()); })) << running.err();
    running.send_signal(SIGTERM);

    const auto status = running.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "the agent did not end after SIGTERM";
    EXPECT_EQ(*status, 128 + SIGTERM) << running.err();
    EXPECT_EQ(running.err(),
              "Job failed: Interrupted by SIGTERM\n"
              "Error: \"Job execution failed: Interrupted by SIGTERM\"\n");
    EXPECT_EQ(job_run_count(agent), "0");
    // The source never opened, so nothing was sent.
    if (peer->ftp) {
      EXPECT_TRUE(peer->ftp->log_lines().empty());
    }
  }
}

// The cron task runs the job as soon as the agent starts; the shutdown does
// not wait past its bound for the upload that cannot begin.
TEST(BlockingSources, StartShutsDownWhileAScheduledUploadWaitsForItsSource) {
  for (const std::string protocol : kProtocols) {
    SCOPED_TRACE(protocol);
    AgentBinary agent;
    fs::create_directories(agent.default_config().parent_path());
    // An empty stored key: the agent runs unregistered and calls no dashboard.
    zyr::testing::write_file(agent.default_config(),
                             std::string("app_version = \"0.6.1\"\napi_key = \"") + kApiKey +
                                 "\"\nagent_key = \"\"\nagent_id = \"a0\"\n" + kReceiverOff);
    auto peer = start_peer(protocol, agent.temp().path());
    ASSERT_NE(peer, nullptr);
    auto env = save_blocked_job(agent, *peer, "* * * * *");
    ASSERT_FALSE(HasFailure());
    env.push_back("NO_COLOR=1");
    env.push_back("ZYR_SHUTDOWN_TIMEOUT_SECS=1");
    // The configuration above ends with kReceiverOff.
    RunningAgent running({"start"}, env, agent.temp().path());
    ASSERT_TRUE(running.wait_for_out("Press Ctrl+C to stop.\n")) << running.out() << running.err();
    ASSERT_TRUE(wait_until([&] { return waits_in_fifo_open(running.pid()); })) << running.out();
    running.send_signal(SIGTERM);

    const auto status = running.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "the agent did not end after SIGTERM: " << running.out();
    EXPECT_EQ(*status, 0) << running.out() << running.err();
    EXPECT_TRUE(contains_in_order(running.out(),
                                  {"zyr_agent_cli:   - Running: 1 (will wait for completion)",
                                   "zyr_agent_cli:   - Still running: 1 (timed out)", "Agent stopped.\n"}))
        << running.out();
    if (peer->ftp) {
      EXPECT_TRUE(peer->ftp->log_lines().empty());
    }
  }
}

}  // namespace
}  // namespace zyr::cli::testing
