// Driver for bench/sftp_bench.sh and bench/sftp_requests_bench.sh.
//
// serve <info-file>: starts a throw-away OpenSSH server on loopback (the test
//   fixture), writes its known_hosts file and a shell-readable description of
//   it (PORT, USER, KEY, KNOWN_HOSTS, REMOTE), then runs until SIGTERM or SIGINT
//   and stops the server.
// serve-logged <info-file>: the same with OpenSSH's sftp-server logging every
//   request it serves; the description adds SFTP_LOG, the log's path.
// serve-proftpd <info-file> [small]: the same with ProFTPD's SFTP module (the
//   test fixture; root only), with its own channel window or the small one.
// serve-capped <info-file> <read-cap>: the same with the tests' paramiko
//   server, which answers each read with at most <read-cap> bytes and takes no
//   writes.
// serve-late-eof <info-file> <ms>: the same with the tests' paramiko server,
//   which sends each end-of-file answer <ms> milliseconds late and serves its
//   requests one after another.
// transfer <port> <user> <key> <source> <destination>: one SftpHandler
//   transfer (a push when the source exists locally, else a pull), with the
//   known-hosts file taken from ZYR_KNOWN_HOSTS. ZYR_BENCH_WRITE_WINDOW (bytes)
//   and ZYR_BENCH_PULL_BUFFER (bytes) replace the defaults, for comparing sizes.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "core/protocols/sftp.hpp"
#include "core/protocols/sftp_known_hosts.hpp"
#include "driver_support.hpp"
#include "peers/proftpd_fixture.hpp"
#include "peers/sftp_server.hpp"
#include "peers/sshd_fixture.hpp"

namespace {

int usage() {
  std::fputs(
      "usage: zyr_sftp_bench serve <info-file>\n"
      "       zyr_sftp_bench serve-logged <info-file>\n"
      "       zyr_sftp_bench serve-proftpd <info-file> [small]\n"
      "       zyr_sftp_bench serve-capped <info-file> <read-cap>\n"
      "       zyr_sftp_bench serve-late-eof <info-file> <ms>\n"
      "       zyr_sftp_bench transfer <port> <user> <key> <source> <destination>\n",
      stderr);
  return 2;
}

// The description comes with the known_hosts file it names, written first.
template <typename Server>
std::string describe(const Server& server, const std::filesystem::path& remote) {
  const auto known_hosts = remote.parent_path() / "bench_known_hosts";
  std::ofstream(known_hosts) << server.known_hosts_line() << "\n";
  std::ostringstream info;
  info << "PORT=" << server.port() << "\n"
       << "USER=" << server.user() << "\n"
       << "KEY=" << server.key_path().string() << "\n"
       << "KNOWN_HOSTS=" << known_hosts.string() << "\n"
       << "REMOTE=" << remote.string() << "\n";
  return info.str();
}

int serve(const std::string& info_path) {
  return zyr::bench::serve_until_stopped(
      info_path,
      [] {
        // ZYR_BENCH_SSHD_CIPHERS: the server's `Ciphers` list, to measure one cipher.
        const char* ciphers = std::getenv("ZYR_BENCH_SSHD_CIPHERS");
        return zyr::testing::SshdServer::start(
            {.ciphers = ciphers != nullptr ? ciphers : "", .kex_algorithms = {}, .rekey_limit = {}});
      },
      [](const zyr::testing::SshdServer& server) { return describe(server, server.remote_folder()); });
}

int serve_logged(const std::string& info_path) {
  return zyr::bench::serve_until_stopped(
      info_path,
      [] {
        return zyr::testing::SshdServer::start(
            {.log_sftp_requests = true, .ciphers = {}, .kex_algorithms = {}, .rekey_limit = {}});
      },
      [](const zyr::testing::SshdServer& server) {
        return describe(server, server.remote_folder()) + "SFTP_LOG=" + server.sftp_log_path().string() +
               "\n";
      });
}

int serve_proftpd(const std::string& info_path, bool small_window) {
  return zyr::bench::serve_until_stopped(
      info_path,
      [=] { return zyr::testing::ProftpdServer::start({.small_window = small_window, .ciphers = {}}); },
      [](const zyr::testing::ProftpdServer& server) { return describe(server, server.remote_folder()); });
}

int serve_capped(const std::string& info_path, const std::string& read_cap) {
  return zyr::bench::serve_until_stopped(
      info_path, [&] { return zyr::testing::PythonSftpServer::start({.read_cap = std::stoul(read_cap)}); },
      [](const zyr::testing::PythonSftpServer& server) { return describe(server, server.root()); });
}

int serve_late_eof(const std::string& info_path, const std::string& delay_ms) {
  return zyr::bench::serve_until_stopped(
      info_path,
      [&] {
        return zyr::testing::PythonSftpServer::start(
            {.eof_delay = std::chrono::milliseconds(std::stol(delay_ms))});
      },
      [](const zyr::testing::PythonSftpServer& server) { return describe(server, server.root()); });
}

int transfer(const std::string& port, const std::string& user, const std::string& key,
             const std::string& source, const std::string& destination) {
  zyr::core::protocols::SftpConfig record;
  record.host = "127.0.0.1";
  record.username = user;
  record.private_key_path = key;
  record.port = static_cast<std::uint16_t>(std::stoul(port));
  record.known_hosts_path = zyr::core::protocols::sftp::known_hosts_path();
  if (const char* window = std::getenv("ZYR_BENCH_WRITE_WINDOW")) {
    record.tuning.write_window_bytes = std::stoul(window);
  }
  if (const char* buffer = std::getenv("ZYR_BENCH_PULL_BUFFER")) {
    record.tuning.pull_buffer_bytes = std::stoul(buffer);
  }
  return zyr::bench::run_transfer(std::make_unique<zyr::core::protocols::SftpHandler>(record), source,
                                  destination);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "serve" && argc == 3) return serve(argv[2]);
    if (mode == "serve-logged" && argc == 3) return serve_logged(argv[2]);
    if (mode == "serve-proftpd" && argc == 3) return serve_proftpd(argv[2], false);
    if (mode == "serve-proftpd" && argc == 4 && std::string(argv[3]) == "small")
      return serve_proftpd(argv[2], true);
    if (mode == "serve-capped" && argc == 4) return serve_capped(argv[2], argv[3]);
    if (mode == "serve-late-eof" && argc == 4) return serve_late_eof(argv[2], argv[3]);
    if (mode == "transfer" && argc == 7) return transfer(argv[2], argv[3], argv[4], argv[5], argv[6]);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
  return usage();
}
