// Driver for bench/sftp_bench.sh.
//
// serve <info-file>: starts a throw-away OpenSSH server on loopback (the test
//   fixture), writes its known_hosts file and a shell-readable description of
//   it (PORT, USER, KEY, KNOWN_HOSTS, REMOTE), then runs until SIGTERM or SIGINT
//   and stops the server.
// transfer <port> <user> <key> <source> <destination>: one SftpHandler
//   transfer (a push when the source exists locally, else a pull), with the
//   known-hosts file taken from ZYR_KNOWN_HOSTS.

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/protocols/sftp.hpp"
#include "peers/sshd_fixture.hpp"
#include "util/runtime/runtime.hpp"

namespace {

int usage() {
  std::fputs("usage: zyr_sftp_bench serve <info-file>\n"
             "       zyr_sftp_bench transfer <port> <user> <key> <source> <destination>\n",
             stderr);
  return 2;
}

int serve(const std::string& info_path) {
  // Blocked before any thread starts, so that sigwait receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = zyr::testing::SshdServer::start();
  if (!server) {
    fmt::print(stderr, "{}\n", server.error());
    return 1;
  }
  const auto known_hosts = (*server)->remote_folder().parent_path() / "bench_known_hosts";
  std::ofstream(known_hosts) << (*server)->known_hosts_line() << "\n";
  {
    std::ofstream info(info_path + ".part");
    info << "PORT=" << (*server)->port() << "\n"
         << "USER=" << (*server)->user() << "\n"
         << "KEY=" << (*server)->key_path().string() << "\n"
         << "KNOWN_HOSTS=" << known_hosts.string() << "\n"
         << "REMOTE=" << (*server)->remote_folder().string() << "\n";
  }
  // Renamed into place whole, so that a reader never sees half of it.
  std::rename((info_path + ".part").c_str(), info_path.c_str());
  int received = 0;
  sigwait(&stop, &received);
  return 0;
}

int transfer(const std::string& port, const std::string& user, const std::string& key, const std::string& source,
             const std::string& destination) {
  zyr::core::protocols::SftpHandler record;
  record.host = "127.0.0.1";
  record.username = user;
  record.private_key_path = key;
  record.port = static_cast<std::uint16_t>(std::stoul(port));
  const auto handler = zyr::core::protocols::get_sftp_handler(record);
  zyr::runtime::Runtime runtime(1);
  const auto result = runtime.block_on(handler->transfer(source, destination, {}, nullptr));
  if (!result) {
    fmt::print(stderr, "{}\n", result.error().display());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "serve" && argc == 3) return serve(argv[2]);
    if (mode == "transfer" && argc == 7) return transfer(argv[2], argv[3], argv[4], argv[5], argv[6]);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
  return usage();
}
