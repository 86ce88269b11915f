#pragma once
// Helpers shared by the FTP tests: a started pyftpdlib server and a handler
// record pointing at it.

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/protocols/ftp.hpp"
#include "peers/ftp_fixture.hpp"

namespace zyr::core::protocols::testing {

// The started server, or null after failing the test with the reason.
inline std::unique_ptr<zyr::testing::FtpServer> start_ftp_server(
    zyr::testing::FtpServerOptions options = {}) {
  auto started = zyr::testing::FtpServer::start(std::move(options));
  if (!started) {
    ADD_FAILURE() << "cannot start the FTP server: " << started.error();
    return nullptr;
  }
  return std::move(*started);
}

// A configuration for `server`'s user. With TLS the host is "localhost", the name the
// test certificate carries.
inline FtpConfig ftp_config_for(const zyr::testing::FtpServer& server, bool tls = false) {
  FtpConfig config;
  config.host = tls ? "localhost" : "127.0.0.1";
  config.username = server.user();
  config.password = server.password();
  config.port = server.port();
  config.use_tls = tls;
  return config;
}

// The log lines of a session's opening in the clear, as the handler sends it.
inline std::vector<std::string> plain_login_lines(const zyr::testing::FtpServer& server) {
  return {"<- USER " + server.user(), "<- PASS " + server.password(), "<- TYPE I"};
}

inline std::vector<std::string> tls_login_lines(const zyr::testing::FtpServer& server) {
  return {"<- AUTH TLS", "<- PBSZ 0", "<- PROT P", "<- USER " + server.user(), "<- PASS " + server.password(),
          "<- TYPE I"};
}

inline std::vector<std::string> joined(std::vector<std::string> first,
                                       const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

}  // namespace zyr::core::protocols::testing
