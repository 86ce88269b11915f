// Driver for bench/ftp_bench.sh.
//
// serve <info-file>: starts a throw-away vsftpd on loopback (the test fixture;
//   root only) that accepts plain and TLS sessions, writes a shell-readable
//   description of it (FTP_PORT, FTP_USER, FTP_PASSWORD, FTP_CA, FTP_ROOT),
//   then runs until SIGTERM or SIGINT and stops the server.
// upload <ftp|ftps> <port> <user> <password> <source> <destination>: one
//   FtpHandler transfer to localhost; TLS trusts what SSL_CERT_FILE names.

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/protocols/ftp.hpp"
#include "driver_support.hpp"
#include "peers/ftp_fixture.hpp"

namespace {

int usage() {
  std::fputs(
      "usage: zyr_ftp_bench serve <info-file>\n"
      "       zyr_ftp_bench upload <ftp|ftps> <port> <user> <password> <source> <destination>\n",
      stderr);
  return 2;
}

int serve(const std::string& info_path) {
  return zyr::bench::serve_until_stopped(
      info_path, [] { return zyr::testing::Vsftpd::start(false); },
      [](const zyr::testing::Vsftpd& server) {
        return fmt::format("FTP_PORT={}\nFTP_USER={}\nFTP_PASSWORD={}\nFTP_CA={}\nFTP_ROOT={}\n",
                           server.port(), server.user(), server.password(), server.ca_file().string(),
                           server.root().string());
      });
}

int upload(std::string_view protocol, const std::string& port, char** rest) {
  zyr::core::protocols::FtpConfig record;
  record.host = "localhost";
  record.port = static_cast<std::uint16_t>(std::stoul(port));
  record.username = rest[0];
  record.password = rest[1];
  record.use_tls = protocol == "ftps";
  return zyr::bench::run_transfer(std::make_unique<zyr::core::protocols::FtpHandler>(std::move(record)),
                                  rest[2], rest[3]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view mode = argv[1];
  if (mode == "serve" && argc == 3) return serve(argv[2]);
  if (mode == "upload" && argc == 8) return upload(argv[2], argv[3], argv + 4);
  return usage();
}
