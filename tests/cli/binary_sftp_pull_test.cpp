// The real binary pulling over SFTP. From every kind of test server (OpenSSH,
// ProFTPD, and paramiko answering in odd but valid ways), files of the sizes
// around one and two 30000-byte requests arrive whole and the run succeeds;
// a small pull asks for what the file holds and one read that sees its end.
// From servers that answer a read with fewer bytes than asked, the run
// succeeds with the whole file, or fails and keeps the old destination; it
// never reports a cut file as a success.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands_test_support.hpp"
#include "peers/proftpd_fixture.hpp"
#include "peers/sftp_server.hpp"
#include "peers/sshd_fixture.hpp"
#include "support/conditions.hpp"

namespace zyr::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AgentBinary;
using zyr::testing::ProftpdServer;
using zyr::testing::PythonSftpServer;
using zyr::testing::PythonSftpServerOptions;
using zyr::testing::SftpRead;
using zyr::testing::SshdServer;

// The bytes of one read request of a pull.
constexpr std::uint64_t kRequestBytes = 30000;

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + i / 4096) & 0xff);
  return bytes;
}

// A running SFTP server as the pulls use it. Its functions hold the server,
// which stops when the last copy of them goes.
struct ServedPeer {
  std::uint16_t port = 0;
  std::string user;
  fs::path key;
  std::string known_hosts_line;
  // Puts a file that the user reads as `name`.
  std::function<void(const std::string& name, const std::string& content)> put;
  // The reads served for `name`, counted once the server has served every
  // request of the sessions that ended; empty for a server that logs none.
  std::function<std::vector<SftpRead>(const std::string& name)> reads;
};

using Started = std::expected<ServedPeer, std::string>;

// The login and host key of a started server, which its functions hold.
template <typename Server>
ServedPeer login_of(const std::shared_ptr<Server>& server) {
  return ServedPeer{
      .port = server->port(),
      .user = server->user(),
      .key = server->key_path(),
      .known_hosts_line = server->known_hosts_line(),
      .put = {},
      .reads = {},
  };
}

// sshd running OpenSSH's sftp-server, which logs every request before it
// answers it.
Started start_sshd() {
  auto started = SshdServer::start({.log_sftp_requests = true});
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<SshdServer> server = std::move(*started);
  ServedPeer peer = login_of(server);
  peer.put = [server](const std::string& name, const std::string& content) {
    server->put_remote_file(name, content);
  };
  peer.reads = [server](const std::string& name) {
    // A request still queued when the client left is served or dropped by the
    // time its session process ends.
    EXPECT_TRUE(zyr::testing::wait_until([&] { return server->idle(); })) << "a session lingers";
    return server->sftp_reads(name);
  };
  return peer;
}

Started start_proftpd() {
  // Its own ciphers, so libssh2 takes aes256-gcm (ProFTPD has no
  // chacha20-poly1305), as for users of such a server.
  auto started = ProftpdServer::start({});
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<ProftpdServer> server = std::move(*started);
  ServedPeer peer = login_of(server);
  peer.put = [server](const std::string& name, const std::string& content) {
    server->put_remote_file(name, content);
  };
  return peer;
}

Started start_paramiko(PythonSftpServerOptions options) {
  auto started = PythonSftpServer::start(options);
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<PythonSftpServer> server = std::move(*started);
  ServedPeer peer = login_of(server);
  peer.put = [server](const std::string& name, const std::string& content) {
    server->put_file(name, content);
  };
  // It logs a read before its answer leaves, so a finished pull's reads are all there.
  peer.reads = [server](const std::string& name) { return server->reads(name); };
  return peer;
}

struct PeerKind {
  const char* name;  // also the name CTest gives the case
  std::function<Started()> start;
  // How GoogleTest shows one.
  friend void PrintTo(const PeerKind& kind, std::ostream* out) { *out << kind.name; }
};

// An agent with a configuration that trusts `peer`'s host key.
void trust(AgentBinary& agent, const ServedPeer& peer) {
  testing::write_agent_config(agent);
  const fs::path known_hosts = agent.temp() / "known_hosts";
  zyr::testing::write_file(known_hosts, peer.known_hosts_line + "\n");
  agent.set_env("ZYR_KNOWN_HOSTS=" + known_hosts.string());
}

// A stored pull of `source` from `peer` into `destination`, logging in with
// the peer's key; its id. `jobs create` takes no connection fields, so they
// go into the store.
std::string create_pull_job(AgentBinary& agent, const std::string& source, const fs::path& destination,
                            const ServedPeer& peer) {
  const std::string id = testing::create_job(agent, source, destination, "sftp");
  auto db = testing::open_agent_db(agent);
  testing::exec_sql(db, fmt::format("UPDATE jobs SET host = '127.0.0.1', port = {}, username = '{}', "
                                    "private_key_path = '{}' WHERE id = '{}'",
                                    peer.port, peer.user, peer.key.string(), id));
  return id;
}

// The statuses of the job's recorded runs.
std::vector<std::string> run_statuses(AgentBinary& agent, const std::string& id) {
  auto db = testing::open_agent_db(agent);
  std::vector<std::string> statuses;
  for (const auto& row :
       testing::query_rows(db, fmt::format("SELECT status FROM job_runs WHERE job_id = '{}'", id)))
    statuses.push_back(row[0]);
  return statuses;
}

class SftpPullFromPeer : public ::testing::TestWithParam<PeerKind> {};

TEST_P(SftpPullFromPeer, EveryFileArrivesWholeAndTheRunSucceeds) {
  auto peer = GetParam().start();
  // sshd and ProFTPD need root, which CI has: there every peer must start.
  if (!peer && ::geteuid() != 0) GTEST_SKIP() << "could not start without root: " << peer.error();
  ASSERT_TRUE(peer.has_value()) << peer.error();
  AgentBinary agent;
  trust(agent, *peer);
  // None, one byte, around one and two requests, and many requests that the
  // file's size is no multiple of.
  const std::vector<std::size_t> sizes = {0, 1, 29999, 30000, 30001, 60001, (std::size_t{3} << 20) + 7};
  std::vector<std::string> ids;
  for (const std::size_t size : sizes) {
    const std::string name = fmt::format("file-{}.bin", size);
    peer->put(name, pattern(size));
    ids.push_back(create_pull_job(agent, name, agent.temp() / name, *peer));
    ASSERT_FALSE(ids.back().empty());
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(fmt::format("{} bytes", sizes[i]));
    const auto run = agent.run({"jobs", "run-now", "--id", ids[i]});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run_statuses(agent, ids[i]), std::vector<std::string>{"success"});
    const std::string pulled = zyr::testing::read_file(agent.temp() / fmt::format("file-{}.bin", sizes[i]));
    EXPECT_TRUE(pulled == pattern(sizes[i])) << pulled.size() << " bytes";
  }
}

const PeerKind kPeers[] = {
    {"sshd", start_sshd},
    {"proftpd", start_proftpd},
    {"paramiko", [] { return start_paramiko({}); }},
    {"paramiko_reads_capped_at_10000", [] { return start_paramiko({.read_cap = 10000}); }},
    {"paramiko_no_sizes", [] { return start_paramiko({.sizes = false}); }},
    {"paramiko_reordered_answers", [] { return start_paramiko({.reordered = true}); }},
    // Every answer behind the late one waits too, as behind a server that
    // answers in turn from slow storage.
    {"paramiko_eof_200_ms_late", [] { return start_paramiko({.eof_delay = 200ms}); }},
    {"paramiko_small_window", [] { return start_paramiko({.small_window = true}); }},
};

INSTANTIATE_TEST_SUITE_P(EveryPeer, SftpPullFromPeer, ::testing::ValuesIn(kPeers),
                         [](const ::testing::TestParamInfo<PeerKind>& info) { return info.param.name; });

// Pulls a file of `size` bytes from `peer` with a stored job and `jobs
// run-now`; the reads the server served for it, or what went wrong.
std::expected<std::vector<SftpRead>, std::string> pulled_reads(AgentBinary& agent, const ServedPeer& peer,
                                                               std::uint64_t size) {
  const std::string name = fmt::format("file-{}.bin", size);
  peer.put(name, pattern(size));
  const std::string id = create_pull_job(agent, name, agent.temp() / name, peer);
  const auto run = agent.run({"jobs", "run-now", "--id", id});
  if (run.exit_status != 0) return std::unexpected("the run failed: " + run.err);
  if (zyr::testing::read_file(agent.temp() / name) != pattern(size))
    return std::unexpected("the file differs");
  return peer.reads(name);
}

// The reads that start at `offset` or past it.
std::size_t reads_from(const std::vector<SftpRead>& reads, std::uint64_t offset) {
  return static_cast<std::size_t>(
      std::count_if(reads.begin(), reads.end(), [&](const SftpRead& read) { return read.offset >= offset; }));
}

class SftpPullRequests : public ::testing::TestWithParam<PeerKind> {};

// With the size known, a pull asks for the file's bytes and once at its end,
// where the server says end of file: in reads of 30000 bytes, no more than
// the file needs and that one.
TEST_P(SftpPullRequests, ASmallPullAsksForWhatTheFileHoldsAndOnceAtItsEnd) {
  auto peer = GetParam().start();
  if (!peer && ::geteuid() != 0) GTEST_SKIP() << "could not start without root: " << peer.error();
  ASSERT_TRUE(peer.has_value()) << peer.error();
  AgentBinary agent;
  trust(agent, *peer);
  for (const std::uint64_t size : {0, 1, 29999, 30000, 30001, 60001}) {
    SCOPED_TRACE(fmt::format("{} bytes", size));
    const auto reads = pulled_reads(agent, *peer, size);
    ASSERT_TRUE(reads.has_value()) << reads.error();
    EXPECT_EQ(reads_from(*reads, size), 1u) << ::testing::PrintToString(*reads);
    EXPECT_LE(reads->size(), (size + kRequestBytes - 1) / kRequestBytes + 1)
        << ::testing::PrintToString(*reads);
  }
}

// The servers that log the reads they serve.
const PeerKind kLoggingPeers[] = {
    {"sshd", start_sshd},
    {"paramiko", [] { return start_paramiko({}); }},
};

INSTANTIATE_TEST_SUITE_P(LoggingPeers, SftpPullRequests, ::testing::ValuesIn(kLoggingPeers),
                         [](const ::testing::TestParamInfo<PeerKind>& info) { return info.param.name; });

// Without a size, a pull starts with one request and adds one for each data
// answer, so what it asks for past the end stays within one more request than
// the file's data took, whatever the file's size.
TEST(SftpPullRequestsWithoutSizes, APullAsksPastTheEndAtMostOnceMoreThanWithinTheData) {
  auto peer = start_paramiko({.sizes = false});
  ASSERT_TRUE(peer.has_value()) << peer.error();
  AgentBinary agent;
  trust(agent, *peer);
  for (const std::uint64_t size : {0, 1, 30001, 300001}) {
    SCOPED_TRACE(fmt::format("{} bytes", size));
    const auto reads = pulled_reads(agent, *peer, size);
    ASSERT_TRUE(reads.has_value()) << reads.error();
    const std::size_t past_the_data = reads_from(*reads, size);
    EXPECT_GE(past_the_data, 1u) << ::testing::PrintToString(*reads);
    EXPECT_LE(past_the_data, reads->size() - past_the_data + 1) << ::testing::PrintToString(*reads);
  }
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
    auto peer = start_paramiko(c.server);
    ASSERT_TRUE(peer.has_value()) << peer.error();
    const std::string content = pattern(29999);
    peer->put("report.bin", content);

    AgentBinary agent;
    trust(agent, *peer);
    const fs::path destination = agent.temp() / "pulled.bin";
    zyr::testing::write_file(destination, "the old copy");
    const std::string id = create_pull_job(agent, "report.bin", destination, *peer);

    auto run = agent.run({"jobs", "run-now", "--id", id});
    const auto runs = run_statuses(agent, id);
    ASSERT_EQ(runs.size(), 1u);
    if (c.completes) {
      EXPECT_EQ(run.exit_status, 0) << run.err;
      EXPECT_EQ(runs[0], "success");
      const std::string pulled = zyr::testing::read_file(destination);
      EXPECT_TRUE(pulled == content) << pulled.size() << " bytes";
    } else {
      EXPECT_EQ(run.exit_status, 1) << run.out;
      EXPECT_NE(
          run.err.find("Failed to read remote data: [-31] SFTP Protocol badness: a read at offset 0 was "
                       "answered with no data"),
          std::string::npos)
          << run.err;
      EXPECT_EQ(runs[0], "failed");
      EXPECT_EQ(zyr::testing::read_file(destination), "the old copy");
    }
  }
}

}  // namespace
}  // namespace zyr::cli
