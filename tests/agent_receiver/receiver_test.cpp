// The receiver over real sockets on 127.0.0.1 with real files: what a peer
// sees, what lands on disk and what the operator reads in the log.

#include "agent_receiver/receiver.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_receiver/connection.hpp"
#include "receiver_test_support.hpp"
#include "support/as_user.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace zyr::agent_receiver::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zyr::testing::read_file;
using zyr::testing::TempDir;
using zyr::testing::write_file;

// Each test gets its own fresh temporary folder through temp_.
class ReceiverTest : public ::testing::Test {
 protected:
  // The default destination is "in/file.bin" under temp_. Its folder is only created by a test or
  // by the receiver.
  fs::path destination(const std::string& name = "in/file.bin") const { return temp_ / name; }
  // The ".part" file sits beside the destination. The tests show the received bytes there before
  // delivery and after a failed push.
  fs::path part(const std::string& name = "in/file.bin") const {
    return destination(name).parent_path() / (destination(name).filename().string() + ".part");
  }
  // The whole push of `pieces` under a fresh token for `target`; true when
  // the receiver accepted the token.
  bool push(RunningReceiver& receiver, const fs::path& target, const std::vector<std::string>& pieces,
            const std::string& id = "e1") {
    // The last argument is the token's lifetime; AnExpiredTokenIsRefused shows that 0 expires at
    // the next clock tick.
    receiver.registry().insert(id, "tok", target, 300);
    Peer peer(receiver.port());
    // Eight zero bytes are the acceptance reply; anything else, such as an AUTH_FAILED frame,
    // makes push return false before any data is sent.
    if (!peer.authenticate(id, "tok") || peer.receive(8) != std::string(8, '\0')) return false;
    // Each piece becomes its own data frame, and the zero-length frame after them ends the file.
    for (const auto& piece : pieces) peer.send_frame(piece);
    peer.send(length_only(0));
    // The receiver closes the connection once the file is in place.
    EXPECT_TRUE(peer.closed_without_reply());
    // The result is true once the token was accepted, even if delivery then failed, so callers
    // check the files themselves.
    return true;
  }

  TempDir temp_;
};

// An unknown id gets a reply frame and then a close. The log shows the incoming connection, the
// receiver connection and the auth line.
TEST_F(ReceiverTest, WithAnEmptyRegistryTheReplyIsTokenNotFound) {
  RunningReceiver receiver{TokenRegistry()};
  Peer peer(receiver.port());
  ASSERT_TRUE(peer.authenticate("e1", "anything"));
  EXPECT_EQ(peer.receive_frame(), "AUTH_FAILED: Token not found: e1");
  EXPECT_TRUE(peer.closed_without_reply());
  EXPECT_TRUE(receiver.logged("WARN Auth failed for e1: Token not found: e1"));
  const auto lines = receiver.lines();
  EXPECT_THAT(lines, ::testing::Contains("INFO Incoming connection from " + peer.address()));
  EXPECT_THAT(lines, ::testing::Contains("INFO Receiver connection from " + peer.address()));
  EXPECT_THAT(lines, ::testing::Contains("INFO Auth received: execution_id=e1"));
}

// A token works only once: after a successful push its entry is gone, and the delivered file stays
// as it was.
TEST_F(ReceiverTest, ATokenUsedTwiceIsNotFoundTheSecondTime) {
  RunningReceiver receiver{TokenRegistry()};
  ASSERT_TRUE(push(receiver, destination(), {"first"}));
  Peer again(receiver.port());
  ASSERT_TRUE(again.authenticate("e1", "tok"));
  EXPECT_EQ(again.receive_frame(), "AUTH_FAILED: Token not found: e1");
  EXPECT_EQ(read_file(destination()), "first");
}

// A mismatched token still uses up the entry, so the right token afterwards is not found and
// nothing is written.
TEST_F(ReceiverTest, AWrongTokenUsesTheEntryUp) {
  RunningReceiver receiver{TokenRegistry()};
  receiver.registry().insert("e1", "tok", destination(), 300);
  {
    Peer wrong(receiver.port());
    ASSERT_TRUE(wrong.authenticate("e1", "tok2"));
    EXPECT_EQ(wrong.receive_frame(), "AUTH_FAILED: Invalid auth token: token mismatch");
    EXPECT_TRUE(wrong.closed_without_reply());
  }
  Peer right(receiver.port());
  ASSERT_TRUE(right.authenticate("e1", "tok"));
  EXPECT_EQ(right.receive_frame(), "AUTH_FAILED: Token not found: e1");
  EXPECT_FALSE(fs::exists(destination()));
}

// With a lifetime of 0, moving the fake clock on by 1 ns is enough to expire the token.
TEST_F(ReceiverTest, AnExpiredTokenIsRefused) {
  const auto clock = zyr::testing::FakeClock::make();
  RunningReceiver receiver{TokenRegistry(clock)};
  receiver.registry().insert("e1", "tok", destination(), 0);
  clock->advance(1ns);
  Peer peer(receiver.port());
  ASSERT_TRUE(peer.authenticate("e1", "tok"));
  EXPECT_EQ(peer.receive_frame(), "AUTH_FAILED: Token expired");
  EXPECT_TRUE(receiver.logged("WARN Auth failed for e1: Token expired"));
}

// No bad first frame gets a reply, and none of them uses up e1's entry, as the push at the end
// proves. For the peer_leaves cases, the Peer's destruction at the end of the iteration closes the
// connection, so there is nothing to wait for.
TEST_F(ReceiverTest, BadFirstFramesCloseWithoutReplyAndLeaveTheTokenUntouched) {
  RunningReceiver receiver{TokenRegistry()};
  receiver.registry().insert("e1", "tok", destination(), 300);
  struct Case {
    const char* name;
    std::string bytes;
    bool peer_leaves;  // the peer goes away after the bytes instead of waiting
  };
  const std::vector<Case> cases = {
      {"empty first frame", length_only(0), false},
      {"not an AuthPayload", frame(R"({"execution_id":"e1"})"), false},
      {"not JSON", frame("not json"), false},
      {"too long, refused unread", length_only(kMaxAuthFrameBytes + 1), false},
      {"peer vanishes mid-frame", length_only(100) + R"({"execution_id")", true},
      {"peer vanishes inside the length", std::string("\0\0\0", 3), true},
  };
  for (const auto& c : cases) {
    Peer peer(receiver.port());
    ASSERT_TRUE(peer.send(c.bytes)) << c.name;
    if (c.peer_leaves) continue;
    EXPECT_TRUE(peer.closed_without_reply()) << c.name;
  }
  EXPECT_TRUE(push(receiver, destination(), {"still works"}));
  EXPECT_EQ(read_file(destination()), "still works");
}

// An empty file is delivered, and no ".part" file is left beside it.
TEST_F(ReceiverTest, AnEndFrameAtOnceGivesAnEmptyFile) {
  RunningReceiver receiver{TokenRegistry()};
  ASSERT_TRUE(push(receiver, destination(), {}));
  EXPECT_TRUE(fs::exists(destination()));
  EXPECT_EQ(fs::file_size(destination()), 0u);
  EXPECT_FALSE(fs::exists(part()));
}

// Both missing folders, new and deeper, are created on the way to the destination.
TEST_F(ReceiverTest, FiveBytesMakeAFileOfThoseBytesInAMissingFolder) {
  RunningReceiver receiver{TokenRegistry()};
  const fs::path target = destination("new/deeper/five.bin");
  ASSERT_TRUE(push(receiver, target, {"12345"}));
  EXPECT_EQ(read_file(target), "12345");
  EXPECT_TRUE(receiver.logged("INFO EOF received for e1, total bytes: 5"));
  EXPECT_TRUE(receiver.logged("INFO Transfer complete: e1 -> " + target.string() + " (5 bytes)"));
  EXPECT_THAT(receiver.lines(), ::testing::Contains("INFO Auth OK for e1, destination: " + target.string()));
}

// The new content is shorter than the old, so any leftover tail of the old file would show. The
// 0640 mode is checked after the replacement.
TEST_F(ReceiverTest, AnExistingDestinationIsReplacedAndKeepsItsMode) {
  RunningReceiver receiver{TokenRegistry()};
  fs::create_directories(destination().parent_path());
  write_file(destination(), "the old, longer content");
  ::chmod(destination().c_str(), 0640);
  ASSERT_TRUE(push(receiver, destination(), {"new", " one"}));
  EXPECT_EQ(read_file(destination()), "new one");
  struct stat metadata {};
  ASSERT_EQ(::stat(destination().c_str(), &metadata), 0);
  EXPECT_EQ(metadata.st_mode & 07777, 0640u);
}

// The frame spans more than three buffers and ends in a partial one. The i*7%251 pattern includes
// zero bytes, and it makes any reordered or repeated chunk show up in the comparison.
TEST_F(ReceiverTest, ALargeFrameStreamsWhole) {
  RunningReceiver receiver{TokenRegistry()};
  std::string big(3 * kDataBufferBytes + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  ASSERT_TRUE(push(receiver, destination(), {big, "tail"}));
  EXPECT_EQ(read_file(destination()), big + "tail");
}

// finish_sending stops sending without an end frame. The received bytes stay in the ".part" file,
// and the old destination is left untouched.
TEST_F(ReceiverTest, APeerLeavingAfterTwoFramesLeavesThePartFileAndTheDestination) {
  RunningReceiver receiver{TokenRegistry()};
  fs::create_directories(destination().parent_path());
  write_file(destination(), "old");
  receiver.registry().insert("e1", "tok", destination(), 300);
  Peer peer(receiver.port());
  ASSERT_TRUE(peer.authenticate("e1", "tok"));
  ASSERT_EQ(peer.receive(8), std::string(8, '\0'));
  peer.send_frame("one,");
  peer.send_frame("two");
  peer.finish_sending();
  // The receiver closes its side once the handler has given up.
  ASSERT_TRUE(peer.closed_without_reply());
  EXPECT_EQ(read_file(part()), "one,two");
  EXPECT_EQ(read_file(destination()), "old");
  // The failure itself is not logged.
  EXPECT_EQ(receiver.lines(), (std::vector<std::string>{
                                  "INFO Starting agent receiver on 0.0.0.0:0",
                                  "INFO Incoming connection from " + peer.address(),
                                  "INFO Receiver connection from " + peer.address(),
                                  "INFO Auth received: execution_id=e1",
                                  "INFO Auth OK for e1, destination: " + destination().string(),
                              }));
  // The ".part" file is created with mode 0600, whatever the destination's mode would be.
  struct stat metadata {};
  ASSERT_EQ(::stat(part().c_str(), &metadata), 0);
  EXPECT_EQ(metadata.st_mode & 0777, 0600u);
}

// This is the huge-length case from the frame tests, now over a socket. The ".part" file is polled
// because the receiver may still be writing after the peer has closed.
TEST_F(ReceiverTest, AFrameLongerThanWhatFollowsFailsCleanly) {
  RunningReceiver receiver{TokenRegistry()};
  receiver.registry().insert("e1", "tok", destination(), 300);
  {
    Peer peer(receiver.port());
    ASSERT_TRUE(peer.authenticate("e1", "tok"));
    ASSERT_EQ(peer.receive(8), std::string(8, '\0'));
    peer.send(length_only(std::uint64_t{1} << 62) + "0123456789");
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(part()) && read_file(part()) == "0123456789"; }));
  EXPECT_FALSE(fs::exists(destination()));
  // The receiver serves on.
  EXPECT_TRUE(push(receiver, destination(), {"ok"}, "e2"));
  EXPECT_EQ(read_file(destination()), "ok");
}

// A symbolic link already sits at the ".part" path. The push writes nothing through it: the victim
// keeps its content, the link stays, and no destination appears.
TEST_F(ReceiverTest, APartFileThatIsASymbolicLinkIsNotFollowed) {
  RunningReceiver receiver{TokenRegistry()};
  fs::create_directories(destination().parent_path());
  write_file(temp_ / "victim", "precious");
  fs::create_symlink(temp_ / "victim", part());
  receiver.registry().insert("e1", "tok", destination(), 300);
  Peer peer(receiver.port());
  ASSERT_TRUE(peer.authenticate("e1", "tok"));
  ASSERT_EQ(peer.receive(8), std::string(8, '\0'));
  peer.send_frame("evil");
  peer.send(length_only(0));
  EXPECT_TRUE(peer.closed_without_reply());
  EXPECT_EQ(read_file(temp_ / "victim"), "precious");
  EXPECT_TRUE(fs::is_symlink(part()));
  EXPECT_FALSE(fs::exists(destination()));
}

// The test runs only as root because giving the ".part" file to nobody needs chown. The push is
// accepted, then closed without a reply; the planted content survives and nothing is delivered.
TEST_F(ReceiverTest, APartFileOfAnotherUserIsNeitherEmptiedNorUsed) {
  if (!zyr::testing::running_as_root()) GTEST_SKIP() << "only root can give a file to another user";
  RunningReceiver receiver{TokenRegistry()};
  fs::create_directories(destination().parent_path());
  write_file(part(), "planted");
  ASSERT_EQ(::chown(part().c_str(), zyr::testing::kNobodyUid, zyr::testing::kNobodyGid), 0);
  receiver.registry().insert("e1", "tok", destination(), 300);
  Peer peer(receiver.port());
  ASSERT_TRUE(peer.authenticate("e1", "tok"));
  ASSERT_EQ(peer.receive(8), std::string(8, '\0'));
  EXPECT_TRUE(peer.closed_without_reply());
  EXPECT_EQ(read_file(part()), "planted");
  EXPECT_FALSE(fs::exists(destination()));
}

// The link itself is replaced by a regular file with the pushed bytes, and the file it pointed to
// keeps its content.
TEST_F(ReceiverTest, ADestinationThatIsASymbolicLinkIsReplacedNotFollowed) {
  RunningReceiver receiver{TokenRegistry()};
  fs::create_directories(destination().parent_path());
  write_file(temp_ / "victim", "precious");
  fs::create_symlink(temp_ / "victim", destination());
  ASSERT_TRUE(push(receiver, destination(), {"pushed"}));
  EXPECT_FALSE(fs::is_symlink(destination()));
  EXPECT_EQ(read_file(destination()), "pushed");
  EXPECT_EQ(read_file(temp_ / "victim"), "precious");
}

// Delivery onto a folder fails. The folder and its content stay as they were, and the pushed bytes
// remain in the ".part" file.
TEST_F(ReceiverTest, ADestinationThatIsAFolderFailsAndStaysAsItWas) {
  RunningReceiver receiver{TokenRegistry()};
  fs::create_directories(destination());
  write_file(destination() / "inside", "kept");
  ASSERT_TRUE(push(receiver, destination(), {"data"}));
  EXPECT_TRUE(fs::is_directory(destination()));
  EXPECT_EQ(read_file(destination() / "inside"), "kept");
  EXPECT_EQ(read_file(part()), "data");
}

// Polling until the first push's bytes reach its ".part" file ensures the destination is held
// before the second push authenticates.
TEST_F(ReceiverTest, ASecondPushToADestinationBeingWrittenIsRefused) {
  RunningReceiver receiver{TokenRegistry()};
  receiver.registry().insert("first", "tok", destination(), 300);
  receiver.registry().insert("second", "tok", destination(), 300);
  Peer first(receiver.port());
  ASSERT_TRUE(first.authenticate("first", "tok"));
  ASSERT_EQ(first.receive(8), std::string(8, '\0'));
  ASSERT_TRUE(first.send_frame("from the first"));
  ASSERT_TRUE(eventually([&] { return fs::exists(part()) && read_file(part()) == "from the first"; }));

  Peer second(receiver.port());
  ASSERT_TRUE(second.authenticate("second", "tok"));
  EXPECT_TRUE(second.closed_without_reply());
  EXPECT_TRUE(receiver.logged("WARN Push refused for second: " + destination().string() +
                              " is being received by another connection"));

  ASSERT_TRUE(first.send(length_only(0)));
  EXPECT_TRUE(first.closed_without_reply());
  EXPECT_EQ(read_file(destination()), "from the first");
}

// A running push holds its destination and its ".part" file, compared as
// the file system resolves them: no other push may write, rename or deliver
// either of them, however it spells the name.
TEST_F(ReceiverTest, APushToANameHeldByARunningPushIsRefusedHoweverItIsSpelled) {
  // "in/sub" makes the ".." spelling possible, and "link" points at "in" for the linked-folder
  // spellings.
  fs::create_directories(temp_ / "in/sub");
  fs::create_symlink(temp_ / "in", temp_ / "link");
  const std::string top = temp_.path().string();
  const fs::path file = temp_ / "in/file.bin";
  const fs::path file_part = temp_ / "in/file.bin.part";
  struct Case {
    const char* name;
    fs::path running;  // the destination being received
    fs::path refused;  // the destination of the second push
    fs::path held;     // the second push's name that the refusal names
  };
  // In the last two cases the running push's destination is itself a ".part" name, so an ordinary
  // destination whose ".part" file is that name must be refused.
  const std::vector<Case> cases = {
      {"the running push's .part", file, file_part, file_part},
      {"its .part with ./", file, top + "/in/./file.bin.part", top + "/in/./file.bin.part"},
      {"its .part with //", file, top + "//in//file.bin.part", top + "//in//file.bin.part"},
      {"its .part through ..", file, top + "/in/sub/../file.bin.part", top + "/in/sub/../file.bin.part"},
      {"its .part through a linked folder", file, top + "/link/file.bin.part", top + "/link/file.bin.part"},
      {"its .part relative to the working folder", file, fs::relative(file_part), fs::relative(file_part)},
      {"the same destination through a linked folder", file, top + "/link/file.bin", top + "/link/file.bin"},
      {"a destination whose .part is the running one", file_part, file, file_part},
      {"the same through a linked folder", top + "/link/file.bin.part", file, file_part},
  };
  RunningReceiver receiver{TokenRegistry()};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids change each round because every token works only once.
    const std::string first_id = fmt::format("first{}", round), second_id = fmt::format("second{}", round);
    ++round;
    receiver.registry().insert(first_id, "tok", c.running, 300);
    receiver.registry().insert(second_id, "tok", c.refused, 300);
    Peer first(receiver.port());
    ASSERT_TRUE(first.authenticate(first_id, "tok"));
    ASSERT_EQ(first.receive(8), std::string(8, '\0'));
    ASSERT_TRUE(first.send_frame("from the first"));
    // The running push's ".part" file, derived from the destination as it was spelled.
    const fs::path first_part = temp_part_path(c.running);
    ASSERT_TRUE(
        eventually([&] { return fs::exists(first_part) && read_file(first_part) == "from the first"; }));

    Peer second(receiver.port());
    ASSERT_TRUE(second.authenticate(second_id, "tok"));
    EXPECT_TRUE(second.closed_without_reply());
    // The refusal names the second push's own spelling of the held name, not the resolved path.
    EXPECT_TRUE(receiver.logged("WARN Push refused for " + second_id + ": " + c.held.string() +
                                " is being received by another connection"));

    ASSERT_TRUE(first.send(length_only(0)));
    EXPECT_TRUE(first.closed_without_reply());
    EXPECT_TRUE(receiver.logged(
        fmt::format("INFO Transfer complete: {} -> {} (14 bytes)", first_id, c.running.string())));
    EXPECT_EQ(read_file(c.running), "from the first");
    EXPECT_FALSE(fs::exists(first_part));
    // Each round begins without a destination left over from the one before.
    fs::remove(c.running);
  }
}

// The two pushes' frames alternate on the wire, yet each file gets only its own bytes, in order.
TEST_F(ReceiverTest, PushesToDifferentDestinationsRunSideBySide) {
  RunningReceiver receiver{TokenRegistry()};
  receiver.registry().insert("a", "tok", destination("a.bin"), 300);
  receiver.registry().insert("b", "tok", destination("b.bin"), 300);
  Peer a(receiver.port()), b(receiver.port());
  ASSERT_TRUE(a.authenticate("a", "tok"));
  ASSERT_TRUE(b.authenticate("b", "tok"));
  ASSERT_EQ(a.receive(8), std::string(8, '\0'));
  ASSERT_EQ(b.receive(8), std::string(8, '\0'));
  // Interleaved: each connection has its own file and its own thread.
  for (const std::string piece : {"1", "2", "3"}) {
    ASSERT_TRUE(a.send_frame("a" + piece));
    ASSERT_TRUE(b.send_frame("b" + piece));
  }
  ASSERT_TRUE(b.send(length_only(0)));
  EXPECT_TRUE(b.closed_without_reply());
  ASSERT_TRUE(a.send(length_only(0)));
  EXPECT_TRUE(a.closed_without_reply());
  EXPECT_EQ(read_file(destination("a.bin")), "a1a2a3");
  EXPECT_EQ(read_file(destination("b.bin")), "b1b2b3");
}

// The logger escapes what the receiver logs, once: the path's backslash is
// doubled, as every backslash that does not start an escape is.
TEST_F(ReceiverTest, ControlCharactersAreEscapedInTheLog) {
  // The id contains a real newline: the JSON "\n" escape in the auth frame decodes to the same key
  // that is inserted here.
  RunningReceiver receiver{TokenRegistry()};
  const fs::path target = temp_ / "line\nbreak\tand\\backslash";
  receiver.registry().insert("a\nINFO forged", "tok", target, 300);
  Peer peer(receiver.port());
  ASSERT_TRUE(peer.send_frame(R"({"execution_id":"a\nINFO forged","token":"tok"})"));
  ASSERT_EQ(peer.receive(8), std::string(8, '\0'));
  peer.send(length_only(0));
  EXPECT_TRUE(peer.closed_without_reply());
  EXPECT_TRUE(receiver.logged("INFO Transfer complete: a\\nINFO forged -> " + temp_.path().string() +
                              "/line\\nbreak\\tand\\\\backslash (0 bytes)"));
  EXPECT_THAT(receiver.lines(), ::testing::Contains("INFO Auth received: execution_id=a\\nINFO forged"));
  // No stored log line contains a raw newline, so the forged "INFO" never starts a line of its
  // own.
  for (const auto& line : receiver.log().lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

// After authentication every single read is bounded: the connection stays
// open that long, then it is closed.
TEST_F(ReceiverTest, AnIdlePeerIsClosedAfterTheTimeout) {
  // Only the post-authentication timeout is shortened here.
  ReceiverOptions options;
  options.connection_timeout = 300ms;
  RunningReceiver receiver{TokenRegistry(), options};
  receiver.registry().insert("e1", "tok", destination(), 300);
  Peer peer(receiver.port());
  ASSERT_TRUE(peer.authenticate("e1", "tok"));
  ASSERT_EQ(peer.receive(8), std::string(8, '\0'));
  // The receiver's next read starts once this frame has arrived, so after
  // this instant.
  const auto sent_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(peer.send_frame("piece"));
  ASSERT_TRUE(peer.closed_without_reply());
  // The close comes no earlier than the timeout after the last frame was sent.
  EXPECT_GE(std::chrono::steady_clock::now() - sent_at, options.connection_timeout);
  // The bytes that arrived before the timeout stay in the ".part" file.
  EXPECT_EQ(read_file(part()), "piece");
}

// The first frame must be in whole within the authentication bound of the
// accept, however the peer paces its bytes.
TEST_F(ReceiverTest, APeerThatDoesNotAuthenticateInTimeIsClosed) {
  ReceiverOptions options;
  options.authentication_timeout = 300ms;
  RunningReceiver receiver{TokenRegistry(), options};

  const auto first_connected = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Peer>> silent;
  for (int host = 2; host < 8; ++host)
    silent.push_back(std::make_unique<Peer>(receiver.port(), loopback_host(host)));
  // Each read of this peer is quick; its first frame would take minutes.
  Peer trickling(receiver.port());
  // Set when the trickling peer finds its connection ended or a send fails; the thread stops then.
  std::atomic<bool> trickle_cut = false;
  std::jthread trickle([&] {
    // There are 60008 bytes at one every 20 ms, about 1200 s in all, so only the whole-frame bound
    // can close the connection in time.
    const std::string bytes = length_only(60000) + std::string(60000, ' ');
    const auto end = std::chrono::steady_clock::now() + kBound;
    for (std::size_t at = 0; at < bytes.size() && std::chrono::steady_clock::now() < end; ++at) {
      if (trickling.ended_already() || !trickling.send(bytes.substr(at, 1))) {
        trickle_cut = true;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  for (const auto& peer : silent)
    ASSERT_TRUE(receiver.logged("INFO Receiver connection from " + peer->address()));

  ASSERT_TRUE(silent.front()->closed_without_reply());
  // The first silent peer is closed no sooner than the authentication timeout after it connected.
  EXPECT_GE(std::chrono::steady_clock::now() - first_connected, options.authentication_timeout);
  for (const auto& peer : silent) EXPECT_TRUE(peer->closed_without_reply()) << peer->address();
  trickle.join();
  EXPECT_TRUE(trickle_cut);
  // One warning is logged for a silent peer and one for the trickling peer alike.
  for (const Peer* peer : {silent.front().get(), &trickling}) {
    EXPECT_TRUE(receiver.logged("WARN Connection from " + peer->address() +
                                " closed: no authentication frame in time"));
  }
}

// Pushes that authenticated have a cap of their own: a first frame that
// comes while it is full is closed unanswered, and its token is kept.
TEST_F(ReceiverTest, AFirstFrameAboveTheTransfersCapIsClosedAndKeepsItsToken) {
  // max_transfers of 2 counts only pushes that have authenticated.
  ReceiverOptions options;
  options.admission.max_transfers = 2;
  RunningReceiver receiver{TokenRegistry(), options};
  std::vector<std::unique_ptr<Peer>> running;
  for (const std::string id : {"a", "b"}) {
    receiver.registry().insert(id, "tok", destination(id + ".bin"), 300);
    running.push_back(std::make_unique<Peer>(receiver.port()));
    ASSERT_TRUE(running.back()->authenticate(id, "tok"));
    ASSERT_EQ(running.back()->receive(8), std::string(8, '\0')) << id;
  }
  receiver.registry().insert("c", "tok", destination("c.bin"), 300);
  {
    Peer above(receiver.port());
    ASSERT_TRUE(above.authenticate("c", "tok"));
    EXPECT_TRUE(above.closed_without_reply());
    EXPECT_TRUE(
        receiver.logged("WARN Connection from " + above.address() + " closed: 2 transfers are running"));
  }
  ASSERT_TRUE(running.front()->send(length_only(0)));
  EXPECT_TRUE(running.front()->closed_without_reply());
  // Once that push has given its place back, the kept token is served.
  std::unique_ptr<Peer> again;
  // A new Peer is opened on each try because a refused connection is closed. The place frees only
  // once the receiver has finished the first push, not when its peer sees the close.
  ASSERT_TRUE(eventually([&] {
    again = std::make_unique<Peer>(receiver.port());
    return again->authenticate("c", "tok") && again->receive(8) == std::string(8, '\0');
  }));
  ASSERT_TRUE(again->send_frame("third"));
  ASSERT_TRUE(again->send(length_only(0)));
  EXPECT_TRUE(again->closed_without_reply());
  EXPECT_EQ(read_file(destination("c.bin")), "third");
}

// The receiver's end of `peer`'s connection, among this process's descriptors.
std::optional<int> served_socket(const Peer& peer) {
  // The scan of /proc/self/fd works because peer and receiver share this process: the receiver's
  // socket has the Peer's local address as its remote end. On an error_code failure the loop
  // simply finds nothing.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in remote{};
    socklen_t size = sizeof remote;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &size) == 0 && remote.sin_family == AF_INET &&
        ipv4_address_text(remote) == peer.address())
      return fd;
  }
  return std::nullopt;
}

// It reads a socket's SO_SNDTIMEO or SO_RCVTIMEO as microseconds. A failed getsockopt gives -1 µs,
// which never equals 300 s.
std::chrono::microseconds socket_timeout(int fd, int option) {
  timeval value{};
  socklen_t size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &size) != 0) return std::chrono::microseconds(-1);
  return std::chrono::seconds(value.tv_sec) + std::chrono::microseconds(value.tv_usec);
}

// The agent's own bounds (the default options): every read and write of a
// served connection gives up after 300 s, and the token clean-up first runs
// 300 s after the start.
TEST_F(ReceiverTest, TheDefaultBoundsAreFiveMinutes) {
  // park_from(1) parks the cleanup task at its first wait, so exactly one sleep length is ever
  // recorded.
  const auto clock = zyr::testing::FakeClock::make();
  clock->park_from(1);
  ReceiverOptions options;
  options.clock = clock;
  RunningReceiver receiver{TokenRegistry(), options};
  ASSERT_TRUE(eventually([&] { return !clock->sleep_lengths().empty(); }));
  EXPECT_EQ(clock->sleep_lengths(), std::vector<std::chrono::nanoseconds>{300s});

  Peer peer(receiver.port());
  ASSERT_TRUE(receiver.logged("INFO Receiver connection from " + peer.address()));
  std::optional<int> served;
  ASSERT_TRUE(eventually([&] { return (served = served_socket(peer)).has_value(); }));
  // The send timeout is polled because it is set after the accept. Once it shows 300 s, the
  // receive timeout is checked once.
  ASSERT_TRUE(eventually([&] { return socket_timeout(*served, SO_SNDTIMEO) == 300s; }));
  EXPECT_EQ(socket_timeout(*served, SO_RCVTIMEO), 300s);
}

// The second receiver logs a bind failure and returns from block_on, while the first keeps
// answering on the same port.
TEST(Receiver, ASecondReceiverOnABusyPortWarnsAndEndsWhileTheFirstServesOn) {
  RunningReceiver first{TokenRegistry()};
  zyr::testing::CapturedLog log;
  runtime::Runtime runtime(1);
  runtime.block_on(run_agent_receiver(TokenRegistry(), first.port(), true));
  const auto lines = log.lines();
  EXPECT_THAT(lines,
              ::testing::Contains("INFO zyr_agent::agent_receiver: Starting agent receiver on 0.0.0.0:" +
                                  std::to_string(first.port())));
  EXPECT_THAT(lines,
              ::testing::Contains("WARN zyr_agent_cli: Agent receiver failed to bind on port " +
                                  std::to_string(first.port()) + ": Address already in use (os error 98)"));
  Peer peer(first.port());
  ASSERT_TRUE(peer.authenticate("e1", "t"));
  EXPECT_EQ(peer.receive_frame(), "AUTH_FAILED: Token not found: e1");
}

// A disabled receiver binds nothing, so port 1 is never used. The log holds exactly these two
// lines.
TEST(Receiver, ADisabledReceiverSaysSoAndEnds) {
  zyr::testing::CapturedLog log;
  runtime::Runtime runtime(1);
  runtime.block_on(run_agent_receiver(TokenRegistry(), 1, false));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"INFO zyr_agent::agent_receiver: Agent receiver is disabled",
                                      "INFO zyr_agent_cli: Agent receiver not started (disabled)"}));
}

// After the first 300 s wait, one pass removes the token whose lifetime of 100 has passed and
// keeps the one with 1000. The second wait parks the task, which is then aborted.
TEST(Receiver, TheCleanupTaskRemovesExpiredTokensEveryPeriod) {
  const auto clock = zyr::testing::FakeClock::make();
  const TokenRegistry registry(clock);
  registry.insert("short", "t", "/d", 100);
  registry.insert("long", "t", "/d", 1000);
  // The second wait parks the task: one pass, after the first 300 s.
  clock->park_from(2);
  runtime::Runtime runtime(1);
  auto task = runtime::spawn(runtime.executor(), token_cleanup_task(registry, 300s, clock));
  ASSERT_TRUE(eventually([&] { return clock->sleep_lengths().size() == 2; }));
  task.abort();
  EXPECT_EQ(clock->sleep_lengths(), (std::vector<std::chrono::nanoseconds>{300s, 300s}));
  EXPECT_EQ(registry.validate("short", "t").error().kind(), ReceiverError::Kind::TokenNotFound);
  EXPECT_TRUE(registry.validate("long", "t"));
}

// A path without a final name, such as "/" or one ending in "..", falls back to "unknown". A
// trailing slash attaches ".part" to the last folder name. The last case shows that the name is
// converted, not copied byte for byte.
TEST(TempPartPath, SitsBesideTheDestination) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/srv/in/file.bin", "/srv/in/file.bin.part"},
      {"relative/name", "relative/name.part"},
      {"bare", "bare.part"},
      {"/srv/in/folder/", "/srv/in/folder.part"},
      {"/", "/unknown.part"},
      {"/srv/..", "/srv/unknown.part"},
      {std::string("/srv/\xff.bin"), "/srv/\xef\xbf\xbd.bin.part"},
  };
  for (const auto& [destination, expected] : cases) {
    EXPECT_EQ(temp_part_path(destination).string(), expected) << destination;
  }
}

}  // namespace
}  // namespace zyr::agent_receiver::testing
