// The SFTP handler with each cipher that OpenSSH offers by default, forced by
// the server: libssh2's ciphers (ours run on OpenSSL's ChaCha20 and Poly1305)
// must agree with OpenSSH's byte for byte in both directions.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sftp_test_support.hpp"

namespace zyr::core::protocols {
namespace {

using namespace testing;

TEST_F(SftpTest, EveryDefaultCipherCarriesAPushAndAPullWhole) {
  const std::vector<std::string> ciphers = {
      "chacha20-poly1305@openssh.com",
      "aes256-gcm@openssh.com",
      "aes128-gcm@openssh.com",
      "aes256-ctr",
      "aes192-ctr",
      "aes128-ctr",
  };
  // Many packets and channel windows, and a tail shorter than a cipher block.
  constexpr std::size_t kSize = (3 << 20) + 12345;
  for (const auto& cipher : ciphers) {
    SCOPED_TRACE(cipher);
    auto started = SshdServer::start({.ciphers = cipher});
    ASSERT_TRUE(started.has_value()) << started.error();
    const SshdServer& forced = **started;
    write_known_hosts(forced.known_hosts_line() + "\n");
    const SftpConfig record = key_record(forced);

    const std::string pushed = pattern(kSize, 11);
    EXPECT_EQ(display(push(record, local_file("push.bin", pushed), "pushed.bin")), "success");
    EXPECT_TRUE(peers::read_file(forced.remote_folder() / "pushed.bin") == pushed)
        << "the pushed file differs";

    const std::string pulled = pattern(kSize, 23);
    forced.put_remote_file("pull.bin", pulled);
    const fs::path target = local_ / "pulled.bin";
    EXPECT_EQ(display(push(record, remote_name("pull.bin"), target.string())), "success");
    EXPECT_TRUE(peers::read_file(target) == pulled) << "the pulled file differs";
  }
}

}  // namespace
}  // namespace zyr::core::protocols
