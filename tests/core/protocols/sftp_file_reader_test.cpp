// The pull's reader speaks SFTP on the connection's channel itself: while it
// holds the channel, libssh2's SFTP layer, which reads the same channel, must
// not run. A caller that asks for it anyway stops the process instead of
// losing answers.

#include <string>

#include <gtest/gtest.h>
#include <libssh2_sftp.h>

#include "core/protocols/sftp_file_reader.hpp"
#include "core/protocols/sftp_session.hpp"
#include "sftp_test_support.hpp"

namespace zyr::core::protocols {
namespace {

using namespace testing;

TEST_F(SftpTest, LibsshSftpLayerStopsTheProcessWhileAReaderHoldsTheChannel) {
  const std::string name = "held-channel.bin";
  server().put_remote_file(name, pattern(70000));
  auto connection = sftp::SftpConnection::open(key_record());
  ASSERT_TRUE(connection) << connection.error();
  LIBSSH2_SFTP_ATTRIBUTES attributes{};
  const auto stat = [&] {
    return libssh2_sftp_stat_ex(connection->sftp(), name.data(), static_cast<unsigned int>(name.size()),
                                LIBSSH2_SFTP_STAT, &attributes);
  };
  {
    auto reader = sftp::RemoteReader::open(*connection, name, 1 << 20);
    ASSERT_TRUE(reader) << reader.error().text;
    auto first = reader->next();
    ASSERT_TRUE(first) << first.error();
    // Requests of the reader are still in flight: a stat now would take
    // their answers for its own.
    EXPECT_DEATH((void)stat(), "fatal: libssh2's SFTP layer was used while its channel was lent");
    auto more = reader->next();
    while (more && !more->empty()) more = reader->next();
    ASSERT_TRUE(more) << more.error();
    reader->close();
  }
  // Given back once the reader is gone.
  EXPECT_EQ(stat(), 0) << connection->take_error();
  EXPECT_EQ(attributes.filesize, 70000u);
}

}  // namespace
}  // namespace zyr::core::protocols
