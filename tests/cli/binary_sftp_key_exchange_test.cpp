// The real binary pushing over SFTP to a real sshd that allows one key
// exchange only, for every key exchange that both libssh2 and OpenSSH offer,
// and to one that re-keys after every MiB: each run succeeds, and in the
// sanitizer build LeakSanitizer finds nothing when the agent exits (a report
// of its would end the agent with exit status 1, or abort it under
// abort_on_error). Each case is a test of its own, so that its run of the
// agent is the only one that case judges.

#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands_test_support.hpp"
#include "peers/sshd_fixture.hpp"

namespace zyr::cli {
namespace {

namespace fs = std::filesystem;
using testing::AgentBinary;
using zyr::testing::SshdServer;

struct KeyExchangeCase {
  const char* kex;
  // The server re-keys after every MiB (RekeyLimit 1M) of a 4 MiB push;
  // otherwise one key exchange makes the connection's keys.
  bool rekeys = false;
  // How GoogleTest shows one.
  friend void PrintTo(const KeyExchangeCase& c, std::ostream* out) {
    *out << c.kex << (c.rekeys ? ", re-keying" : "");
  }
};

constexpr std::size_t kRekeyingPushBytes = std::size_t{4} << 20;

std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t found = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size()))
    ++found;
  return found;
}

// The algorithm of each key exchange that sshd's log names, in order
// ("debug1: kex: algorithm: NAME [preauth]" before the login, without
// "[preauth]" after it).
std::vector<std::string> exchange_algorithms(std::string_view log) {
  constexpr std::string_view kNamed = "kex: algorithm: ";
  std::vector<std::string> found;
  for (auto at = log.find(kNamed); at != std::string_view::npos; at = log.find(kNamed, at)) {
    at += kNamed.size();
    found.emplace_back(log.substr(at, log.find_first_of(" \r\n", at) - at));
  }
  return found;
}

class SftpKeyExchange : public ::testing::TestWithParam<KeyExchangeCase> {};

TEST_P(SftpKeyExchange, APushSucceedsAndTheAgentLeaksNothing) {
  const KeyExchangeCase& c = GetParam();
  auto started = SshdServer::start(
      {.kex_algorithms = c.kex, .rekey_limit = c.rekeys ? "1M" : "", .log_key_exchanges = true});
  if (!started && ::geteuid() != 0) GTEST_SKIP() << "sshd could not start without root: " << started.error();
  ASSERT_TRUE(started.has_value()) << started.error();
  SshdServer& server = **started;

  AgentBinary agent;
  // Leak detection on whatever the test run's own settings say (a no-op
  // outside the sanitizer build).
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  agent.set_env(fmt::format("ASAN_OPTIONS={}{}detect_leaks=1", asan_options ? asan_options : "",
                            asan_options && *asan_options ? ":" : ""));
  testing::write_agent_config(agent);
  const fs::path known_hosts = agent.temp() / "known_hosts";
  zyr::testing::write_file(known_hosts, server.known_hosts_line() + "\n");
  agent.set_env("ZYR_KNOWN_HOSTS=" + known_hosts.string());
  const fs::path source = agent.temp() / "source.bin";
  std::string content(c.rekeys ? kRekeyingPushBytes : 4096, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>((i * 131 + i / 7919) & 0xff);
  zyr::testing::write_file(source, content);
  const std::string id = testing::create_job(agent, source, "pushed.bin", "sftp");
  ASSERT_FALSE(id.empty());
  auto db = testing::open_agent_db(agent);
  testing::exec_sql(db, fmt::format("UPDATE jobs SET host = '127.0.0.1', port = {}, username = '{}', "
                                    "private_key_path = '{}'",
                                    server.port(), server.user(), server.key_path().string()));

  const auto run = agent.run({"jobs", "run-now", "--id", id});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err.find("LeakSanitizer"), std::string::npos) << run.err;
  EXPECT_TRUE(zyr::testing::read_file(server.remote_folder() / "pushed.bin") == content);
  const std::string log = server.log();
  const auto algorithms = exchange_algorithms(log);
  EXPECT_FALSE(algorithms.empty()) << log;
  EXPECT_THAT(algorithms, ::testing::Each(::testing::Eq(c.kex)));
  const std::size_t exchanges = occurrences(log, "SSH2_MSG_NEWKEYS received");
  if (c.rekeys) {
    EXPECT_GT(exchanges, 1u) << log;
  } else {
    EXPECT_EQ(exchanges, 1u) << log;
  }
}

// Every key exchange of libssh2 1.11.1 that OpenSSH 9.2 also has (its
// sntrup761x25519 libssh2 lacks), then one of each family re-keying.
const KeyExchangeCase kCases[] = {
    {"curve25519-sha256"},
    {"curve25519-sha256@libssh.org"},
    {"ecdh-sha2-nistp256"},
    {"ecdh-sha2-nistp384"},
    {"ecdh-sha2-nistp521"},
    {"diffie-hellman-group-exchange-sha256"},
    {"diffie-hellman-group-exchange-sha1"},
    {"diffie-hellman-group16-sha512"},
    {"diffie-hellman-group18-sha512"},
    {"diffie-hellman-group14-sha256"},
    {"diffie-hellman-group14-sha1"},
    {"diffie-hellman-group1-sha1"},
    {"curve25519-sha256", true},
    {"ecdh-sha2-nistp256", true},
    {"diffie-hellman-group14-sha256", true},
    {"diffie-hellman-group-exchange-sha256", true},
};

INSTANTIATE_TEST_SUITE_P(EveryKeyExchange, SftpKeyExchange, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<KeyExchangeCase>& info) {
                           std::string name = info.param.kex;
                           if (info.param.rekeys) name += "_rekeying";
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace zyr::cli
