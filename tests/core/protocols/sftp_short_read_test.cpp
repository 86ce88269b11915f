// The SFTP pull against servers that answer a read with fewer bytes than
// asked, as the protocol allows: the pull reads to the server's end-of-file
// status, or fails and keeps the old destination; it never delivers a cut file.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "peers/sftp_server.hpp"
#include "sftp_test_support.hpp"

namespace zyr::core::protocols {
namespace {

using namespace testing;
using peers::PythonSftpServer;
using peers::PythonSftpServerOptions;

constexpr std::size_t kCap = 10000;
constexpr const char* kOldCopy = "the old copy";

class SftpShortReadTest : public SftpTest {
 protected:
  // The started server, or nullptr after a failure of the test.
  const PythonSftpServer* start_server(PythonSftpServerOptions options) {
    auto started = PythonSftpServer::start(options);
    if (!started) {
      ADD_FAILURE() << started.error();
      return nullptr;
    }
    servers_.push_back(std::move(*started));
    std::string lines;
    for (const auto& server : servers_) lines += server->known_hosts_line() + "\n";
    write_known_hosts(lines);
    return servers_.back().get();
  }

  SftpConfig password_record(const PythonSftpServer& server) const {
    SftpConfig record = key_record();
    record.port = server.port();
    record.username = server.user();
    record.private_key_path.reset();
    record.password = server.password();
    return record;
  }

  std::vector<std::unique_ptr<PythonSftpServer>> servers_;
};

TEST_F(SftpShortReadTest, APullFromAServerThatCapsReadsReadsTheWholeFile) {
  const std::vector<std::size_t> sizes = {0, 1, kCap - 1, kCap, kCap + 1, 3 * kCap - 1, (3 << 20) + 7};
  for (const bool with_sizes : {true, false}) {
    const PythonSftpServer* server = start_server({.read_cap = kCap, .sizes = with_sizes});
    ASSERT_NE(server, nullptr);
    for (const std::size_t size : sizes) {
      SCOPED_TRACE(fmt::format("{} bytes, {}", size, with_sizes ? "sizes given" : "no sizes"));
      const std::string name = fmt::format("capped-{}.bin", size);
      const std::string content = pattern(size, static_cast<char>(size % 7));
      server->put_file(name, content);
      const std::string target = local_file(fmt::format("{}-{}", with_sizes, name), kOldCopy);
      EXPECT_EQ(display(push(password_record(*server), name, target)), "success");
      const std::string pulled = peers::read_file(target);
      EXPECT_TRUE(pulled == content) << pulled.size() << " bytes of " << size;
    }
  }
}

TEST_F(SftpShortReadTest, APullFromAServerThatAnswersReadsWithNoBytesFailsAndKeepsTheOldCopy) {
  // No answer of no bytes is the end of the file, and asking again would
  // never end.
  for (const bool with_sizes : {true, false}) {
    SCOPED_TRACE(with_sizes ? "sizes given" : "no sizes");
    const PythonSftpServer* server = start_server({.sizes = with_sizes, .empty_reads = true});
    ASSERT_NE(server, nullptr);
    server->put_file("empty-answers.bin", pattern(5000));
    const std::string target = local_file(fmt::format("empty-answers-{}.bin", with_sizes), kOldCopy);
    EXPECT_EQ(display(push(password_record(*server), "empty-answers.bin", target)),
              "Transfer failed: Failed to read remote data: [-31] SFTP Protocol badness: a read at offset 0 "
              "was answered with no data");
    EXPECT_EQ(peers::read_file(target), kOldCopy);
  }
}

}  // namespace
}  // namespace zyr::core::protocols
