// Driver for bench/ftp_bench.sh.
//
// serve <info-file>: starts a throw-away vsftpd on loopback (the test fixture;
//   root only) that accepts plain and TLS sessions of the user "anonymous"
//   without a password, as a stored job logs in, with its passive data port
//   fixed so that a relay can stand in front of it, and a certificate for
//   localhost, 127.0.0.1 and 127.0.0.2 (the relay's address). Writes a
//   shell-readable description of it (FTP_PORT, FTP_PASSIVE_PORT, FTP_USER,
//   FTP_PASSWORD, FTP_CA, FTP_ROOT, FTP_REMOTE_DIR), then runs until SIGTERM
//   or SIGINT and stops the server.
// upload <ftp|ftps> <host> <port> <user> <password> <source> <destination>:
//   one FtpHandler transfer; TLS trusts what SSL_CERT_FILE names.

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
      "       zyr_ftp_bench upload <ftp|ftps> <host> <port> <user> <password> <source> <destination>\n",
      stderr);
  return 2;
}

int serve(const std::string& info_path) {
  const zyr::testing::VsftpdOptions options{.tls_required = false,
                                            .anonymous = true,
                                            .fixed_passive_port = true,
                                            .certificate_names = "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2"};
  return zyr::bench::serve_until_stopped(
      info_path, [&] { return zyr::testing::Vsftpd::start(options); },
      [](const zyr::testing::Vsftpd& server) {
        return fmt::format(
            "FTP_PORT={}\nFTP_PASSIVE_PORT={}\nFTP_USER={}\nFTP_PASSWORD='{}'\nFTP_CA={}\nFTP_ROOT={}\n"
            "FTP_REMOTE_DIR={}\n",
            server.port(), server.passive_port(), server.user(), server.password(), server.ca_file().string(),
            server.root().string(), server.remote_name(""));
      });
}

int upload(std::string_view protocol, char** rest) {
  zyr::core::protocols::FtpConfig record;
  record.host = rest[0];
  record.port = static_cast<std::uint16_t>(std::stoul(rest[1]));
  record.username = rest[2];
  record.password = rest[3];
  record.use_tls = protocol == "ftps";
  return zyr::bench::run_transfer(std::make_unique<zyr::core::protocols::FtpHandler>(std::move(record)),
                                  rest[4], rest[5]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view mode = argv[1];
  if (mode == "serve" && argc == 3) return serve(argv[2]);
  if (mode == "upload" && argc == 9) return upload(argv[2], argv + 3);
  return usage();
}
