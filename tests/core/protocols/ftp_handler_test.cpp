// FtpHandler over plain connections, against pyftpdlib.
#include "core/protocols/ftp.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/protocols/ftp_test_support.hpp"
#include "core/protocols/protocol_test_support.hpp"
#include "core/throttle.hpp"
#include "peers/ftp_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zyr::core::protocols {
namespace {

namespace fs = std::filesystem;
using testing::ftp_config_for;
using testing::joined;
using testing::pattern_bytes;
using testing::plain_login_lines;
using testing::ProgressLog;
using testing::run;
using testing::start_ftp_server;
using zyr::testing::FtpServerOptions;
using zyr::testing::read_file;
using zyr::testing::TempDir;
using zyr::testing::write_file;
using Calls = std::vector<ProgressLog::Call>;

// Fixture for the plain FTP tests: each test gets its own temporary folder, `local_`, that holds
// the local source files.
class FtpHandlerTest : public ::testing::Test {
 protected:
  // Writes `content` to source.bin in the test's folder and returns its path. Every call writes to
  // that same path, so a second call replaces the first content.
  fs::path source(const std::string& content) {
    const fs::path path = local_ / "source.bin";
    write_file(path, content);
    return path;
  }

  TempDir local_;
};

// One upload opens one passive data connection. The log after login shows PASV, STOR, a single
// DATA line that carries all 20000 bytes, and QUIT.
TEST_F(FtpHandlerTest, UploadsEverythingThroughOneDataConnection) {
  auto server = start_ftp_server();
  ASSERT_NE(server, nullptr);
  const std::string content = pattern_bytes(20000);
  ProgressLog progress;
  auto handler = std::make_unique<FtpHandler>(ftp_config_for(*server));

  const auto result = run(handler->transfer(source(content), "out.bin", progress.callback(), nullptr));

  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(read_file(server->root() / "out.bin"), content);
  // Progress comes in a single call at the end, with 20000 in both fields. It is not reported once
  // per read.
  EXPECT_EQ(progress.calls(), (Calls{{20000, 20000}}));
  EXPECT_EQ(server->log_lines(),
            joined(plain_login_lines(*server), {"<- PASV", "<- STOR out.bin", "DATA 20000", "<- QUIT"}));
}

// As ProFTPD answers by default (AllowStoreRestart off): a fresh upload needs
// no APPE, so it replaces the old file whole.
TEST_F(FtpHandlerTest, ServerThatRefusesAppendTakesTheWholeFile) {
  FtpServerOptions options;
  // The server refuses every APPE with 451. The upload still succeeds only because a fresh
  // transfer never sends APPE, as the STOR in the expected log shows.
  options.replies = {{"APPE", "451 out.bin: Append/Restart not permitted, try again"}};
  auto server = start_ftp_server(options);
  ASSERT_NE(server, nullptr);
  // The remote file is 400000 bytes, longer than the 300000 uploaded. A read-back equal to
  // `content` proves that STOR replaced it rather than leaving the old tail.
  write_file(server->root() / "out.bin", std::string(400000, 'o'));
  // Several reads of the source, and a last one that is not whole.
  const std::string content = pattern_bytes(300000);
  auto handler = std::make_unique<FtpHandler>(ftp_config_for(*server));

  const auto result = run(handler->transfer(source(content), "out.bin", {}, nullptr));

  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(read_file(server->root() / "out.bin"), content);
  EXPECT_EQ(server->log_lines(),
            joined(plain_login_lines(*server), {"<- PASV", "<- STOR out.bin", "DATA 300000", "<- QUIT"}));
}

TEST_F(FtpHandlerTest, ResumeAppendsTheRestInOneDataConnection) {
  auto server = start_ftp_server();
  ASSERT_NE(server, nullptr);
  const std::string content = pattern_bytes(20000);
  // The server already holds the first 8192 bytes, the same count passed below as the offset.
  write_file(server->root() / "out.bin", content.substr(0, 8192));
  ProgressLog progress;
  auto handler = std::make_unique<FtpHandler>(ftp_config_for(*server));

  const auto result =
      run(handler->resume_transfer(source(content), "out.bin", progress.callback(), nullptr, 8192));

  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(read_file(server->root() / "out.bin"), content);
  // Progress counts the whole file, 20000, not only the 11808 bytes sent.
  EXPECT_EQ(progress.calls(), (Calls{{20000, 20000}}));
  EXPECT_EQ(server->log_lines(),
            joined(plain_login_lines(*server), {"<- PASV", "<- APPE out.bin", "DATA 11808", "<- QUIT"}));
}

// An empty source still goes through PASV and STOR with a data connection of 0 bytes. That is how
// the empty file comes to exist on the server, and progress reports 0 and 0.
TEST_F(FtpHandlerTest, EmptyFileIsOneStorWithoutData) {
  auto server = start_ftp_server();
  ASSERT_NE(server, nullptr);
  ProgressLog progress;
  auto handler = std::make_unique<FtpHandler>(ftp_config_for(*server));

  const auto result = run(handler->transfer(source(""), "empty.bin", progress.callback(), nullptr));

  ASSERT_TRUE(result.has_value()) << result.error().display();
  ASSERT_TRUE(fs::exists(server->root() / "empty.bin"));
  EXPECT_EQ(fs::file_size(server->root() / "empty.bin"), 0u);
  EXPECT_EQ(progress.calls(), (Calls{{0, 0}}));
  EXPECT_EQ(server->log_lines(),
            joined(plain_login_lines(*server), {"<- PASV", "<- STOR empty.bin", "DATA 0", "<- QUIT"}));
}

// The offset equals the 100-byte size, so nothing is left to send. The handler skips PASV and APPE
// and only logs in and quits, yet progress still reports 100 and 100.
TEST_F(FtpHandlerTest, ResumeAtTheEndSendsNoDataCommand) {
  auto server = start_ftp_server();
  ASSERT_NE(server, nullptr);
  ProgressLog progress;
  auto handler = std::make_unique<FtpHandler>(ftp_config_for(*server));

  const auto result =
      run(handler->resume_transfer(source(pattern_bytes(100)), "out.bin", progress.callback(), nullptr, 100));

  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(progress.calls(), (Calls{{100, 100}}));
  EXPECT_EQ(server->log_lines(), joined(plain_login_lines(*server), {"<- QUIT"}));
}

// Without TYPE I the server's ASCII type would rewrite these line endings.
TEST_F(FtpHandlerTest, LineEndingBytesArriveUnchanged) {
  auto server = start_ftp_server();
  ASSERT_NE(server, nullptr);
  std::string content;
  // Cycles CRLF, bare LF and bare CR endings over 3000 lines, then appends NUL, CRLF and 0x1a. The
  // explicit length of 4 keeps the NUL byte in the string.
  for (int i = 0; i < 3000; ++i) content += (i % 3 == 0) ? "line\r\n" : (i % 3 == 1 ? "bare\n" : "cr\r");
  content += std::string("\0\r\n\x1a", 4);
  auto handler = std::make_unique<FtpHandler>(ftp_config_for(*server));

  const auto result = run(handler->transfer(source(content), "text.txt", {}, nullptr));

  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(read_file(server->root() / "text.txt"), content);
}

// The server expects an empty password. With `record.password` reset, the handler must still send
// PASS, with empty text.
TEST_F(FtpHandlerTest, AbsentPasswordLogsInWithAnEmptyOne) {
  FtpServerOptions options;
  options.password = "";
  auto server = start_ftp_server(options);
  ASSERT_NE(server, nullptr);
  FtpConfig record = ftp_config_for(*server);
  record.password.reset();
  auto handler = std::make_unique<FtpHandler>(record);

  const auto result = run(handler->transfer(source("x"), "out.bin", {}, nullptr));

  ASSERT_TRUE(result.has_value()) << result.error().display();
  const auto lines = server->log_lines();
  // Guards the index below. `lines[1]` is the entry after USER, the PASS command, with nothing
  // after its blank.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "<- PASS ");
}

// Only the bytes that arrive are checked. The run must simply finish, under a limit that would
// stall a handler that honoured it.
TEST_F(FtpHandlerTest, ThrottleIsIgnored) {
  auto server = start_ftp_server();
  ASSERT_NE(server, nullptr);
  const std::string content = pattern_bytes(20000);
  // Honouring this limit would take minutes.
  Throttle throttle(100);
  auto handler = std::make_unique<FtpHandler>(ftp_config_for(*server));

  const auto result = run(handler->transfer(source(content), "out.bin", {}, &throttle));

  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(read_file(server->root() / "out.bin"), content);
}

// Checks made before anything is sent: the server sees no command at all.
TEST_F(FtpHandlerTest, LocalRefusalsConnectToNobody) {
  auto server = start_ftp_server();
  ASSERT_NE(server, nullptr);
  const fs::path file = source(pattern_bytes(10));
  const fs::path missing = local_ / "missing.bin";

  // One local refusal. An empty optional offset means `transfer` is called; the `expected` error
  // is compared whole with `==`.
  struct Case {
    std::string name;
    std::string source;
    std::string destination;
    std::optional<std::uint64_t> offset;  // set: resume_transfer
    std::string username;
    TransferError expected;
  };
  // One message covers CR, LF and NUL in the destination, the user name and the password alike.
  const std::string unsafe = "FTP destination, user name and password must not contain CR, LF or NUL";
  // Cases: missing source, for a plain and a resumed call; offset 11 against the 10-byte file; CR
  // LF followed by a second command in the destination; NUL in the destination (the length of 8
  // keeps the NUL); CR in the user name; and the temp folder itself as the source, giving EISDIR.
  const std::vector<Case> cases = {
      {"missing source", missing, "out.bin", std::nullopt, server->user(),
       TransferError::source_not_found(missing.string())},
      {"missing source on resume", missing, "out.bin", 5, server->user(),
       TransferError::source_not_found(missing.string())},
      {"offset past the end", file, "out.bin", 11, server->user(),
       TransferError::transfer_failed("Checkpoint offset 11 exceeds file size 10")},
      {"line feed in the destination", file, "out.bin\r\nDELE other", std::nullopt, server->user(),
       TransferError::transfer_failed(unsafe)},
      {"NUL in the destination", file, std::string("out\0.bin", 8), std::nullopt, server->user(),
       TransferError::transfer_failed(unsafe)},
      {"carriage return in the user name", file, "out.bin", std::nullopt, server->user() + "\r",
       TransferError::transfer_failed(unsafe)},
      {"a folder as source", local_.path().string(), "out.bin", std::nullopt, server->user(),
       TransferError::io(EISDIR)},
  };
  // Each case builds a fresh handler from a fresh record against the same server. The server log
  // is checked only once, after all of them.
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    FtpConfig record = ftp_config_for(*server);
    record.username = test.username;
    auto handler = std::make_unique<FtpHandler>(record);
    const auto result =
        test.offset ? run(handler->resume_transfer(test.source, test.destination, {}, nullptr, *test.offset))
                    : run(handler->transfer(test.source, test.destination, {}, nullptr));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), test.expected) << result.error().display();
  }
  // The password rule is also checked through `get_file_size`, which refuses a password holding LF
  // before it connects.
  FtpConfig record = ftp_config_for(*server);
  record.password = "pass\nword";
  const auto size = run(std::make_unique<FtpHandler>(record)->get_file_size("remote.bin"));
  ASSERT_FALSE(size.has_value());
  EXPECT_EQ(size.error(), TransferError::transfer_failed(unsafe));
  // After all eight refusals the server has logged no command, so no check was made after
  // connecting.
  EXPECT_TRUE(server->log_lines().empty());
}

// One server-side failure: the server misbehaviour to set up, an optional wrong password, and an
// optional offset that selects `resume_transfer`.
struct RefusalCase {
  std::string name;
  FtpServerOptions options;
  std::string wrong_password;  // not empty: used instead of the right one
  std::optional<std::uint64_t> offset;
  std::string expected;  // "{port}" stands for the server's port
};

// Makes gtest print a case by its name instead of dumping its bytes.
void PrintTo(const RefusalCase& test, std::ostream* out) {
  *out << test.name;
}

// Server options under which the server answers `command` with `reply` instead of its normal
// reply.
FtpServerOptions replying(std::string command, std::string reply) {
  FtpServerOptions options;
  options.replies = {{std::move(command), std::move(reply)}};
  return options;
}

// Server options under which the server answers `command` with a reply the handler cannot parse,
// as the "invalid syntax" messages below show.
FtpServerOptions garbage_reply(std::string command) {
  FtpServerOptions options;
  options.garbage = {std::move(command)};
  return options;
}

// Each expected message begins with the step that failed: connect, login, binary type, upload,
// append or disconnect. "CONNECT" stands for the greeting; a 227 without an address fails while
// parsing PASV; and a failing QUIT fails the call even after the upload.
const std::vector<RefusalCase> kRefusals = {
    {"GreetingRefused", replying("CONNECT", "421 Too busy"), "", std::nullopt,
     "Failed to connect to 127.0.0.1:{port}: Invalid response: [421] Too busy"},
    {"GarbageGreeting", garbage_reply("CONNECT"), "", std::nullopt,
     "Failed to connect to 127.0.0.1:{port}: Response contains an invalid syntax"},
    {"WrongPassword",
     {},
     "not-the-password",
     std::nullopt,
     "FTP login failed: Invalid response: [530] Authentication failed."},
    {"LoginRefused", replying("USER", "530 No logins today"), "", std::nullopt,
     "FTP login failed: Invalid response: [530] No logins today"},
    {"GarbageReplyToPass", garbage_reply("PASS"), "", std::nullopt,
     "FTP login failed: Response contains an invalid syntax"},
    {"BinaryTypeRefused", replying("TYPE", "504 No binary here"), "", std::nullopt,
     "Failed to set binary transfer type: Invalid response: [504] No binary here"},
    {"StorRefused", replying("STOR", "553 Not allowed"), "", std::nullopt,
     "Failed to upload file 'out.bin': Invalid response: [553] Not allowed"},
    {"PasvRefused", replying("PASV", "425 No passive mode"), "", std::nullopt,
     "Failed to upload file 'out.bin': Invalid response: [425] No passive mode"},
    {"PasvWithoutAnAddress", replying("PASV", "227 Entering Passive Mode"), "", std::nullopt,
     "Failed to upload file 'out.bin': Invalid address: Entering Passive Mode"},
    {"AppeRefusedOnResume", replying("APPE", "550 No appending"), "", 100,
     "Failed to append to file 'out.bin': Invalid response: [550] No appending"},
    {"QuitFailing", replying("QUIT", "500 Cannot say goodbye"), "", std::nullopt,
     "Failed to disconnect: Invalid response: [500] Cannot say goodbye"},
    {"GarbageReplyToQuit", garbage_reply("QUIT"), "", std::nullopt,
     "Failed to disconnect: Response contains an invalid syntax"},
};

// Parameterized over `kRefusals`. It inherits the temp folder and `source` from FtpHandlerTest.
class FtpRefusalTest : public FtpHandlerTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FtpRefusalTest, NamesTheStepThatFailed) {
  const RefusalCase& test = GetParam();
  auto server = start_ftp_server(test.options);
  ASSERT_NE(server, nullptr);
  FtpConfig record = ftp_config_for(*server);
  // An empty `wrong_password` keeps the right password from the record.
  if (!test.wrong_password.empty()) record.password = test.wrong_password;
  auto handler = std::make_unique<FtpHandler>(record);
  const fs::path file = source(pattern_bytes(10000));

  const auto result = test.offset ? run(handler->resume_transfer(file, "out.bin", {}, nullptr, *test.offset))
                                  : run(handler->transfer(file, "out.bin", {}, nullptr));

  ASSERT_FALSE(result.has_value());
  std::string expected = test.expected;
  if (const auto at = expected.find("{port}"); at != std::string::npos) {
    expected.replace(at, 6, std::to_string(server->port()));
  }
  EXPECT_EQ(result.error(), TransferError::transfer_failed(expected)) << result.error().display();
}

// Each instance is named after its case, so a failure shows up as, for example,
// ServerRefusals/FtpRefusalTest.NamesTheStepThatFailed/StorRefused.
INSTANTIATE_TEST_SUITE_P(ServerRefusals, FtpRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// QUIT fails only after STOR has finished. The call reports the error, with the "Transfer failed:
// " prefix from `display()`, yet the server holds the whole file.
TEST_F(FtpHandlerTest, FailedQuitLeavesTheWholeFileOnTheServer) {
  FtpServerOptions options;
  options.replies = {{"QUIT", "500 Cannot say goodbye"}};
  auto server = start_ftp_server(options);
  ASSERT_NE(server, nullptr);
  const std::string content = pattern_bytes(20000);

  const auto result = run(std::make_unique<FtpHandler>(ftp_config_for(*server))
                              ->transfer(source(content), "out.bin", {}, nullptr));

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "Transfer failed: Failed to disconnect: Invalid response: [500] Cannot say goodbye");
  EXPECT_EQ(read_file(server->root() / "out.bin"), content);
}

TEST_F(FtpHandlerTest, NoServerListening) {
  auto server = start_ftp_server();
  ASSERT_NE(server, nullptr);
  FtpConfig record = ftp_config_for(*server);
  // Stops the server while `record` keeps its port, so the connection attempt is refused. 111 is
  // ECONNREFUSED on Linux.
  server.reset();

  const auto result =
      run(std::make_unique<FtpHandler>(record)->transfer(source("x"), "out.bin", {}, nullptr));

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            TransferError::transfer_failed(fmt::format(
                "Failed to connect to 127.0.0.1:{}: Connection error: Connection refused (os error 111)",
                record.port)));
}

// The server never answers PASS. The 300 ms I/O limit ends the wait with a timeout (110, ETIMEDOUT
// on Linux), reported as a login failure.
TEST_F(FtpHandlerTest, SilentServerFailsAtTheTimeLimit) {
  FtpServerOptions options;
  options.silent = {"PASS"};
  auto server = start_ftp_server(options);
  ASSERT_NE(server, nullptr);
  FtpConfig record = ftp_config_for(*server);
  record.timeouts.io = std::chrono::milliseconds(300);

  const auto result =
      run(std::make_unique<FtpHandler>(record)->transfer(source("x"), "out.bin", {}, nullptr));

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), TransferError::transfer_failed(
                                "FTP login failed: Connection error: Connection timed out (os error 110)"));
}

// A name that exists locally is measured on disk: 1234 bytes. The empty server log shows the
// server was never contacted.
TEST_F(FtpHandlerTest, FileSizeIsLocalWhenTheFileExistsLocally) {
  auto server = start_ftp_server();
  ASSERT_NE(server, nullptr);
  write_file(server->root() / "remote.bin", pattern_bytes(7));
  auto handler = std::make_unique<FtpHandler>(ftp_config_for(*server));

  const auto local = run(handler->get_file_size(source(pattern_bytes(1234)).string()));

  ASSERT_TRUE(local.has_value()) << local.error().display();
  EXPECT_EQ(*local, 1234u);
  EXPECT_TRUE(server->log_lines().empty());
}

// A name that is not local is asked of the server with SIZE. The session ends without QUIT, as the
// log shows.
TEST_F(FtpHandlerTest, FileSizeAsksTheServerOtherwiseAndClosesWithoutQuit) {
  auto server = start_ftp_server();
  ASSERT_NE(server, nullptr);
  write_file(server->root() / "remote.bin", pattern_bytes(4321));
  auto handler = std::make_unique<FtpHandler>(ftp_config_for(*server));

  const auto remote = run(handler->get_file_size("remote.bin"));

  ASSERT_TRUE(remote.has_value()) << remote.error().display();
  EXPECT_EQ(*remote, 4321u);
  EXPECT_EQ(server->log_lines(), joined(plain_login_lines(*server), {"<- SIZE remote.bin"}));

  // A name missing from both sides gets a 550 reply. Only the prefix is checked, since the text
  // after the code is the server's own.
  const auto missing = run(handler->get_file_size("nothing.bin"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().display().starts_with(
      "Transfer failed: Failed to get file size: Invalid response: [550] "))
      << missing.error().display();
}

// `calculate_checksum` returns directly, without `run`. It hashes the local file, so the empty
// source gives the SHA-256 of no bytes, and the server sees nothing.
TEST_F(FtpHandlerTest, ChecksumIsOfTheLocalFile) {
  auto server = start_ftp_server();
  ASSERT_NE(server, nullptr);
  const fs::path file = source("");
  const auto handler = std::make_unique<FtpHandler>(ftp_config_for(*server));

  const auto digest = handler->calculate_checksum(file.string());

  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, testing::kEmptySha256);
  EXPECT_EQ(handler->calculate_checksum((local_ / "missing").string()).error(),
            TransferError::source_not_found((local_ / "missing").string()));
  EXPECT_TRUE(server->log_lines().empty());
}

}  // namespace
}  // namespace zyr::core::protocols
