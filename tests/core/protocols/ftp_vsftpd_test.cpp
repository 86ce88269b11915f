// FTPS against vsftpd, which by default (require_ssl_reuse=YES) accepts a TLS
// data connection only when it resumes the control connection's TLS session.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/protocols/ftp.hpp"
#include "core/protocols/protocol_test_support.hpp"
#include "peers/ftp_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zyr::core::protocols {
namespace {

using testing::pattern_bytes;
using testing::ProgressLog;
using testing::run;
using zyr::testing::read_file;
using zyr::testing::ScopedEnvironment;
using zyr::testing::TempDir;
using zyr::testing::Vsftpd;
using zyr::testing::write_file;

TEST(FtpsAgainstVsftpd, DataConnectionsResumeTheControlSession) {
  if (const auto reason = Vsftpd::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
  auto started = Vsftpd::start();
  ASSERT_TRUE(started.has_value()) << started.error();
  const Vsftpd& server = **started;
  const ScopedEnvironment trust("SSL_CERT_FILE", server.ca_file().string());
  FtpConfig record;
  record.host = "localhost";
  record.username = server.user();
  record.password = server.password();
  record.port = server.port();
  record.use_tls = true;
  auto handler = std::make_unique<FtpHandler>(record);
  TempDir local;
  const std::string content = pattern_bytes(300000) + "\r\n\n\r";
  write_file(local / "whole.bin", content);
  write_file(local / "head.bin", content.substr(0, 100000));
  ProgressLog progress;

  // Three control connections, each with a data connection: a whole upload,
  // a first part, and the rest appended.
  const auto whole = run(handler->transfer((local / "whole.bin").string(), "whole.bin", {}, nullptr));
  const auto head = run(handler->transfer((local / "head.bin").string(), "resumed.bin", {}, nullptr));
  const auto rest = run(handler->resume_transfer((local / "whole.bin").string(), "resumed.bin",
                                                 progress.callback(), nullptr, 100000));

  ASSERT_TRUE(whole.has_value()) << whole.error().display() << "\n" << server.log();
  ASSERT_TRUE(head.has_value()) << head.error().display() << "\n" << server.log();
  ASSERT_TRUE(rest.has_value()) << rest.error().display() << "\n" << server.log();
  EXPECT_EQ(read_file(server.root() / "whole.bin"), content);
  EXPECT_EQ(read_file(server.root() / "resumed.bin"), content);
  EXPECT_EQ(progress.calls(), (std::vector<ProgressLog::Call>{{content.size(), content.size()}}));
  const auto size = run(handler->get_file_size("resumed.bin"));
  ASSERT_TRUE(size.has_value()) << size.error().display();
  EXPECT_EQ(*size, content.size());
  EXPECT_EQ(server.log().find("session reuse required"), std::string::npos) << server.log();
}

}  // namespace
}  // namespace zyr::core::protocols
