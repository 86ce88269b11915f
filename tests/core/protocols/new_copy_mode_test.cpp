// The mode of a new destination of a local copy or a bridge: the source's
// permission bits under the umask, as cp makes them, so that no other user
// reads a copy of a file they could not read.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/protocols/bridge.hpp"
#include "core/protocols/local.hpp"
#include "core/protocols/protocol_test_support.hpp"
#include "support/as_user.hpp"
#include "support/temp_dir.hpp"
#include "support/umask.hpp"

namespace zyr::core::protocols {
namespace {

namespace fs = std::filesystem;
using testing::run;
using zyr::testing::TempDir;
using zyr::testing::Umask;
using zyr::testing::write_file;

TransferResult copy_with(const std::string& protocol, const fs::path& source, const fs::path& destination) {
  if (protocol == "local") {
    LocalHandler handler;
    return run(handler.transfer(source.string(), destination.string(), {}, nullptr));
  }
  BridgeConfig config;
  config.source.protocol = "local";
  config.destination.protocol = "local";
  const BridgeHandler handler(config);
  return run(handler.transfer(source.string(), destination.string(), {}, nullptr));
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(NewCopyMode, IsTheSourcesUnderTheUmask) {
  struct Case {
    mode_t source;
    mode_t umask;
    mode_t copy;
  };
  const Case cases[] = {
      {0640, 022, 0640},   // a private file stays private
      {0600, 000, 0600},   // even without a umask
      {0755, 022, 0755},   // a program stays runnable
      {0666, 027, 0640},   // the umask still applies
      {04755, 022, 0755},  // set-id bits are not copied
  };
  for (const char* protocol : {"local", "bridge"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(protocol) + " " + std::to_string(c.source) + " " + std::to_string(c.umask));
      TempDir dir;
      write_file(dir / "source", "secret");
      ASSERT_EQ(::chmod((dir / "source").c_str(), c.source), 0);
      const Umask mask(c.umask);
      const auto copied = copy_with(protocol, dir / "source", dir / "copy");
      ASSERT_TRUE(copied.has_value()) << copied.error().display();
      EXPECT_EQ(mode_of(dir / "copy"), c.copy);
    }
  }
}

TEST(NewCopyMode, AnotherUserCannotReadTheCopyOfAFileTheyCannotRead) {
  if (!zyr::testing::running_as_root()) GTEST_SKIP() << "another user needs root";
  for (const char* protocol : {"local", "bridge"}) {
    SCOPED_TRACE(protocol);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    write_file(dir / "shadow", "root:$y$hash:19000::::::\n");
    ASSERT_EQ(::chmod((dir / "shadow").c_str(), 0640), 0);
    const Umask mask(022);
    const auto copied = copy_with(protocol, dir / "shadow", dir / "copy");
    ASSERT_TRUE(copied.has_value()) << copied.error().display();
    const fs::path copy = dir / "copy";
    const auto status = zyr::testing::run_as_user(zyr::testing::kNobodyUid, zyr::testing::kNobodyGid, [&] {
      const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      return fd >= 0 ? 1 : 0;
    });
    EXPECT_EQ(status, 0) << "another user read the copy";
  }
}

}  // namespace
}  // namespace zyr::core::protocols
