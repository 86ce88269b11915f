// The SFTP handler's host-key check against a real sshd, each known_hosts file
// also put to OpenSSH's own client; the host-field matcher, the algorithm
// preference and the file's location as pure tables.

#include <stdlib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libssh2.h>

#include "core/protocols/sftp_host_patterns.hpp"
#include "core/protocols/sftp_known_hosts.hpp"
#include "sftp_test_support.hpp"
#include "support/as_user.hpp"

namespace zyr::core::protocols {
namespace {

using namespace testing;
using sftp::HostMatch;

// How check() prepares known_hosts_ before a row: write the row's text, leave nothing there, or
// make a directory there to reach the unreadable-file refusal.
enum class File { Written, Missing, Folder };

// One host-key row, shared by the table tests below. OpenSSH's client is consulted only for
// Written rows.
struct HostKeyCase {
  const char* name;
  std::string known_hosts;  // what a written file holds
  File file;
  std::string expected;  // "success", or the whole failure text
  // A refusal OpenSSH's client would not make: a revoked key is refused for
  // every server, not only those its line names.
  bool stricter_than_openssh = false;
};

// The failure texts of the server's ed25519 key, for a known_hosts file at `path`.
struct Refusals {
  Refusals(const SshdServer& server, const fs::path& path) {
    const std::string file = path.string();
    const std::string name = fmt::format("[127.0.0.1]:{}", server.port());
    const std::string prefix =
        fmt::format("Transfer failed: Host key verification failed for 127.0.0.1:{}: ", server.port());
    const std::string presented = "ssh-ed25519 key " + server.host_key_fingerprint();
    no_key = prefix + fmt::format("the known-hosts file {} has no key for {} (the server presented its {})",
                                  file, name, presented);
    other_types = prefix + fmt::format(
                               "the known-hosts file {} holds no ssh-ed25519 key for {}, only "
                               "ecdsa-sha2-nistp256 (the server presented its {})",
                               file, name, presented);
    revoked = prefix +
              fmt::format("the server's {} is marked @revoked in the known-hosts file {}", presented, file);
    // The different-key text is split around the line number of the offending entry, which varies
    // by row; different() joins the parts.
    different_prefix =
        prefix + fmt::format("the known-hosts file {} holds a different key for {} on line ", file, name);
    different_suffix =
        fmt::format(" (ssh-ed25519 key {}) than the server's {}", server.other_key_fingerprint(), presented);
    certificate_prefix = prefix + fmt::format(
                                      "the known-hosts file {} names {} only in a @cert-authority "
                                      "line (line ",
                                      file, name);
    certificate_suffix =
        fmt::format("), and host certificates are not supported (the server presented its {})", presented);
    // The directory row's text carries the operating system's error wording as the handler is
    // expected to report it.
    unreadable =
        prefix + fmt::format("the known-hosts file {} cannot be read: Is a directory (os error 21)", file);
  }
  // e.g. different(2) gives the prefix, "2", then " (ssh-ed25519 key <other fingerprint>) than the
  // server's ssh-ed25519 key <fingerprint>".
  std::string different(int line) const { return different_prefix + std::to_string(line) + different_suffix; }
  // Same joining for a name found only on a @cert-authority line.
  std::string certificate(int line) const {
    return certificate_prefix + std::to_string(line) + certificate_suffix;
  }

  // Whole refusal texts, used as they stand for rows that expect them.
  std::string no_key, other_types, revoked, unreadable;
  // Halves joined by different() and certificate(); not compared directly.
  std::string different_prefix, different_suffix, certificate_prefix, certificate_suffix;
};

// Runs host-key tables both through the handler and through OpenSSH's client, so the two readings
// of a file stay in step.
class SftpHostKeyTest : public SftpTest {
 protected:
  // Runs each case through the agent and, for a written file, through
  // OpenSSH's client, which must decide the same.
  void check(const std::vector<HostKeyCase>& cases, const SshdServer& target) {
    const std::string source = local_file("hostkey.txt", "host key");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The path is cleared first so no earlier row's file, or the directory a Folder row made,
      // carries into this row.
      fs::remove(known_hosts_);
      if (c.file == File::Written) write_known_hosts(c.known_hosts);
      if (c.file == File::Folder) fs::create_directory(known_hosts_);
      // Every row pushes the same source to the same target; only the known-hosts contents differ.
      EXPECT_EQ(display(push(key_record(target), source, "hostkey.txt")), c.expected);
      // Missing and Folder rows have no file for OpenSSH to read, so only the handler's result is
      // checked for them.
      if (c.file != File::Written) continue;
      const auto openssh = target.openssh_accepts_host_key(known_hosts_);
      ASSERT_TRUE(openssh.has_value()) << openssh.error();
      // OpenSSH must accept exactly the rows the handler accepts, except rows marked
      // stricter_than_openssh. Those are refused here but must still be accepted by OpenSSH.
      EXPECT_EQ(*openssh, c.expected == "success" || c.stricter_than_openssh)
          << "OpenSSH decides otherwise for:\n"
          << c.known_hosts;
    }
  }
};

TEST_F(SftpHostKeyTest, LinesAreReadAsOpenSshReadsThem) {
  // Texts are built for known_hosts_, the path every row is written to.
  const Refusals refused(server(), known_hosts_);
  const std::string line = server().known_hosts_line();
  const std::string name = fmt::format("[127.0.0.1]:{}", server().port());
  const std::string port = std::to_string(server().port());
  const std::string key = server().host_key();
  const std::string other = server().other_key();
  // The server's blob under another type name, and a type nobody knows.
  const std::string blob = key.substr(key.find(' ') + 1);
  // Lines with no usable key are passed over, not fatal. A negation on a line outranks a listing
  // of the server, in either order. A different key refuses with its line number only on a line
  // that names the server; a bare-name line counts only when it holds the very key. A @revoked key
  // refuses even when the right key follows.
  const std::vector<HostKeyCase> cases = {
      {"the server's key", line + "\n", File::Written, "success"},
      {"among other hosts", "example.org " + other + "\n" + line + "\n", File::Written, "success"},
      {"in a list of names", "example.org," + line + "\n", File::Written, "success"},
      {"after comments, blank lines and leading blanks", "# comment\n\n  \t\n \t" + line + "\n",
       File::Written, "success"},
      {"after lines without a usable key",
       "not a known hosts line\n" + name + " ssh-ed25519 !!!\n" + name + " ssh-rsa " + blob + "\n" + name +
           " ssh-unknown " + blob + "\n@unknown-marker " + line + "\n" + line + "\n",
       File::Written, "success"},
      {"only lines without a usable key",
       name + " ssh-ed25519 !!!\n" + name + " ssh-rsa " + blob + "\n@unknown-marker " + line + "\n",
       File::Written, refused.no_key},
      {"CR LF line ends", "# comment\r\n" + line + "\r\n", File::Written, "success"},
      {"a different key with CR LF line ends", "\r\n" + name + " " + other + "\r\n", File::Written,
       refused.different(2)},
      {"a different key", name + " " + other + "\n", File::Written, refused.different(1)},
      {"a different key before the right one", name + " " + other + "\n" + line + "\n", File::Written,
       "success"},
      {"a wildcard for the address", "[127.0.0.*]:" + port + " " + key + "\n", File::Written, "success"},
      {"a one-character wildcard", "[127.0.0.?]:" + port + " " + key + "\n", File::Written, "success"},
      {"a wildcard for the port", "[127.0.0.1]:* " + key + "\n", File::Written, "success"},
      {"a star for every host", "* " + key + "\n", File::Written, "success"},
      {"a wildcard that does not reach", "[127.0.0.1?]:" + port + " " + key + "\n", File::Written,
       refused.no_key},
      {"the server negated before it is listed", "!" + name + "," + name + " " + key + "\n", File::Written,
       refused.no_key},
      {"the server negated after it is listed", name + ",!" + name + " " + key + "\n", File::Written,
       refused.no_key},
      {"the server negated by a wildcard", "*.example,![127.0.0.*]:" + port + ",[127.0.0.*]:* " + key + "\n",
       File::Written, refused.no_key},
      // The negation names the port; the bare name is still listed by the star.
      {"the server's port negated, its bare name not", "*,![127.0.0.*]:" + port + " " + key + "\n",
       File::Written, "success"},
      {"another host negated", "!example.org," + name + " " + key + "\n", File::Written, "success"},
      {"a different key on a line that negates the server", "!" + name + ",* " + other + "\n", File::Written,
       refused.no_key},
      {"a negated line before the right one", "!" + name + ",* " + other + "\n" + line + "\n", File::Written,
       "success"},
      {"another host only", "[127.0.0.2]:" + port + " " + key + "\n", File::Written, refused.no_key},
      // OpenSSH files a server on another port than 22 as [host]:port, and
      // takes a key filed under the bare name only when it is the very key.
      {"the bare host name on a non-standard port", "127.0.0.1 " + key + "\n", File::Written, "success"},
      {"the bare host name with a different key", "127.0.0.1 " + other + "\n", File::Written, refused.no_key},
      {"the bare host name, the port with a different key",
       "127.0.0.1 " + key + "\n" + name + " " + other + "\n", File::Written, refused.different(2)},
      {"the bare host name, the port with another type",
       "127.0.0.1 " + key + "\n" + name + " " + server().other_key("ecdsa-sha2-nistp256") + "\n",
       File::Written, refused.other_types},
      // A key of another type is no mismatch: the server's type is not there.
      {"a key of another type only", name + " " + server().other_key("ecdsa-sha2-nistp256") + "\n",
       File::Written, refused.other_types},
      {"a certificate authority for the server only", "# CA\n@cert-authority " + name + " " + other + "\n",
       File::Written, refused.certificate(2)},
      {"a certificate authority and the server's key", "@cert-authority * " + other + "\n" + line + "\n",
       File::Written, "success"},
      {"a certificate authority for another host", "@cert-authority example.org " + other + "\n",
       File::Written, refused.no_key},
      {"an empty file", "", File::Written, refused.no_key},
      {"no file", "", File::Missing, refused.no_key},
      {"a folder at the path", "", File::Folder, refused.unreadable},
      {"the server's key revoked", "@revoked * " + key + "\n" + line + "\n", File::Written, refused.revoked},
      {"revoked for another host only", line + "\n@revoked\texample.org " + key + " old\n", File::Written,
       refused.revoked, true},
      {"another key revoked", "@revoked * " + other + "\n" + line + "\n", File::Written, "success"},
  };
  // All rows run against the fixture's default server.
  check(cases, server());
}

// Each row's file is hashed by OpenSSH's own tool before the check, so the handler must compute
// the same salted name hashes.
TEST_F(SftpHostKeyTest, HashedNamesAreCheckedAsOpenSshHashesThem) {
  const Refusals refused(server(), known_hosts_);
  const std::string key = server().host_key();
  struct Case {
    const char* name;
    std::string unhashed;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the server's name", server().known_hosts_line() + "\n", "success"},
      {"another host's name", fmt::format("[127.0.0.2]:{} {}\n", server().port(), key), refused.no_key},
      {"a different key", fmt::format("[127.0.0.1]:{} {}\n", server().port(), server().other_key()),
       refused.different(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_known_hosts(c.unhashed);
    // Hashing rewrites the file in place; the rfind check below proves the first entry now starts
    // with "|1|".
    ASSERT_TRUE(peers::hash_known_hosts(known_hosts_).has_value());
    const std::string hashed = peers::read_file(known_hosts_);
    ASSERT_EQ(hashed.rfind("|1|", 0), 0u) << "the entry was not hashed";
    // The hashed text goes back through check() as a written file, which rewrites it and puts it
    // to OpenSSH's client too.
    check({{c.name, hashed, File::Written, c.expected}}, server());
  }
}

// OpenSSH 9 offers only rsa-sha2-512 and rsa-sha2-256 for an RSA host key.
class SftpRsaHostTest : public SftpHostKeyTest {
 protected:
  // Skips when the linked libssh2 lacks rsa-sha2, since the server offers only rsa-sha2 algorithms
  // for its RSA key. Otherwise starts a server whose one host key is RSA.
  void SetUp() override {
    SftpTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    if (!kLibraryHasRsaSha2) GTEST_SKIP() << "this build's libssh2 " << LIBSSH2_VERSION << " has no rsa-sha2";
    auto started = SshdServer::start({.rsa_host_key_only = true});
    ASSERT_TRUE(started.has_value()) << started.error();
    rsa_only_ = std::move(*started);
  }
  std::unique_ptr<SshdServer> rsa_only_;
};

TEST_F(SftpRsaHostTest, AnRsaOnlyServerIsCheckedStrictly) {
  // The RSA server's own port, which differs from the default server's, so the refusal texts are
  // built here rather than with Refusals.
  const std::string name = fmt::format("[127.0.0.1]:{}", rsa_only_->port());
  const std::string failed =
      fmt::format("Transfer failed: Host key verification failed for 127.0.0.1:{}: the known-hosts file {} ",
                  rsa_only_->port(), known_hosts_.string());
  // The key the server presents, as named in every refusal below.
  const std::string presented = "ssh-rsa key " + rsa_only_->host_key_fingerprint("ssh-rsa");
  // Refusals list the held types in the file's order, e.g. ed25519 then ecdsa for the two-type
  // row, and an empty file gives the no-key text.
  const std::vector<HostKeyCase> cases = {
      {"its RSA key", rsa_only_->known_hosts_line("ssh-rsa") + "\n", File::Written, "success"},
      {"another RSA key", name + " " + rsa_only_->other_key("ssh-rsa") + "\n", File::Written,
       failed + fmt::format("holds a different key for {} on line 1 (ssh-rsa key {}) than the server's {}",
                            name, rsa_only_->other_key_fingerprint("ssh-rsa"), presented)},
      {"an ed25519 key only", name + " " + rsa_only_->other_key() + "\n", File::Written,
       failed + fmt::format("holds no ssh-rsa key for {}, only ssh-ed25519 (the server presented its {})",
                            name, presented)},
      {"keys of two other types",
       name + " " + rsa_only_->other_key("ecdsa-sha2-nistp256") + "\n" + name + " " + rsa_only_->other_key() +
           "\n",
       File::Written,
       failed +
           fmt::format(
               "holds no ssh-rsa key for {}, only ssh-ed25519, ecdsa-sha2-nistp256 (the server presented "
               "its {})",
               name, presented)},
      {"no key", "", File::Written,
       failed + fmt::format("has no key for {} (the server presented its {})", name, presented)},
  };
  // Checked against the RSA-only server, not the default one.
  check(cases, *rsa_only_);
}

// Both lines are hashed, another host's RSA key first, so the server's entry can only be found by
// its hashed name, not by position or type.
TEST_F(SftpRsaHostTest, ItsHashedRsaKeyAmongOthersIsFound) {
  write_known_hosts("example.org " + rsa_only_->other_key("ssh-rsa") + "\n" +
                    rsa_only_->known_hosts_line("ssh-rsa") + "\n");
  ASSERT_TRUE(peers::hash_known_hosts(known_hosts_).has_value());
  EXPECT_EQ(display(push(key_record(*rsa_only_), local_file("rsa-host.txt", "rsa"), "rsa-host.txt")),
            "success");
}

// --- the host field -----------------------------------------------------

TEST(SftpHostPatternsTest, WildcardsMatchAsOpenSshsDo) {
  // Pattern against text, with the expected answer.
  struct Case {
    std::string_view pattern;
    std::string text;
    bool matches;
  };
  // A star may match nothing, a question mark exactly one character, and case is ignored. Brackets
  // and colons are plain characters. The last row puts a many-star pattern against a long text
  // that must not match.
  const std::vector<Case> cases = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "files.example", true},
      {"?", "", false},
      {"?", "a", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a*c", "abbbc", true},
      {"a*c", "abcd", false},
      {"*.example.org", "files.example.org", true},
      {"*.example.org", "example.org", false},
      {"files.*.org", "files.eu.example.org", true},
      {"FILES.Example", "files.EXAMPLE", true},
      {"[10.0.0.*]:2222", "[10.0.0.7]:2222", true},
      {"[10.0.0.*]:2222", "[10.0.0.7]:22", false},
      {"[10.0.0.?]:*", "[10.0.0.7]:2222", true},
      {"**a", "aaa", true},
      {"*a*a*a*a*a*a*a*a*b", std::string(4000, 'a'), false},
  };
  for (const auto& c : cases) {
    // The text is cut to 40 characters so the 4000-character row leaves a short trace.
    SCOPED_TRACE(fmt::format("{} against {}", c.pattern, c.text.substr(0, 40)));
    // Only wildcard_matches is called here; negation, lists and hashing belong to match_host_field
    // below.
    EXPECT_EQ(sftp::wildcard_matches(c.pattern, c.text), c.matches);
  }
}

TEST(SftpHostPatternsTest, AHostFieldNamesAServerAsOpenSshReadsIt) {
  // HMAC-SHA1 keyed with the salt 01 02 … 14 of the names given.
  const std::string salt = "|1|AQIDBAUGBwgJCgsMDQ4PEBESExQ=|";
  const std::string hashed_port = salt + "6nwC5rG6k7vxYwKIoAwPZGhI1VE=";  // [127.0.0.1]:2222
  const std::string hashed_name = salt + "IHSVNn+zVqkjecFZwPveYxrDdMo=";  // files.example
  struct Case {
    const char* name;
    std::string field;
    std::string_view server;
    HostMatch expected;
  };
  // Negated beats Matched whatever the order, and a negation alone yields None. A plain name
  // stands for port 22 only; any other port is matched in bracketed form. A hashed entry must be
  // the whole field: it is never part of a list, a negation or a wildcard. An unknown "|2|" marker
  // or bad base64 gives None.
  const std::vector<Case> cases = {
      {"the name", "files.example", "files.example", HostMatch::Matched},
      {"in a list", "other.example,files.example", "files.example", HostMatch::Matched},
      {"another name", "other.example", "files.example", HostMatch::None},
      {"negated before", "!files.example,files.example", "files.example", HostMatch::Negated},
      {"negated after", "files.example,!files.example", "files.example", HostMatch::Negated},
      {"negated by a wildcard", "*.example,!files.*", "files.example", HostMatch::Negated},
      {"a negation alone names nothing", "!other.example", "files.example", HostMatch::None},
      {"another name negated", "!other.example,*", "files.example", HostMatch::Matched},
      {"an empty pattern in a list", "other.example,,files.example", "files.example", HostMatch::Matched},
      {"the plain name is port 22's", "files.example", "[files.example]:2222", HostMatch::None},
      {"port 22 is never bracketed", "[files.example]:22", "files.example", HostMatch::None},
      {"the port", "[files.example]:2222", "[files.example]:2222", HostMatch::Matched},
      {"another port", "[files.example]:2222", "[files.example]:2223", HostMatch::None},
      {"any port", "[files.example]:*", "[files.example]:2222", HostMatch::Matched},
      {"hashed with its port", hashed_port, "[127.0.0.1]:2222", HostMatch::Matched},
      {"hashed, another port", hashed_port, "[127.0.0.1]:2223", HostMatch::None},
      {"hashed name", hashed_name, "files.example", HostMatch::Matched},
      {"hashed name, spelt in capitals", hashed_name, "FILES.example", HostMatch::Matched},
      {"a hashed name is never a list", hashed_name + ",other.example", "files.example", HostMatch::None},
      {"a hashed name is never negated", "!" + hashed_name, "files.example", HostMatch::None},
      {"a hashed name is never a wildcard", salt + "*", "files.example", HostMatch::None},
      {"an unknown hash", "|2|AQIDBAUGBwgJCgsMDQ4PEBESExQ=|IHSVNn+zVqkjecFZwPveYxrDdMo=", "files.example",
       HostMatch::None},
      {"a hash that is no base64", "|1|!!!!|????", "files.example", HostMatch::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the three-way HostMatch result, not a bool, so None and Negated are told apart.
    EXPECT_EQ(sftp::match_host_field(c.field, c.server), c.expected);
  }
}

// --- the file -------------------------------------------------------------

TEST(SftpKnownHostsTest, AFileTheUserMayNotReadFailsTheLoad) {
  // A fresh folder owned by the running user; the file inside it is then closed to everyone else.
  const peers::TempDir folder;
  const fs::path file = folder.path() / "known_hosts";
  peers::write_file(file, "example.org ssh-ed25519 AAAA\n");
  // Owner read and write only, so the unprivileged account below is refused.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  const std::string expected =
      fmt::format("the known-hosts file {} cannot be read: Permission denied (os error 13)", file.string());
  // Runs the load as the nobody account. An empty status means the switch could not be made, which
  // the skip below treats as not running as root.
  const auto status = peers::run_as_user(peers::kNobodyUid, peers::kNobodyGid, [&] {
    const auto loaded = sftp::KnownHosts::load(file.string());
    // Passes only when the load fails and its text equals the permission-denied message for this
    // exact path.
    const bool as_expected = !loaded && loaded.error() == expected;
    // The lambda reports just 0 or 1, so what came instead is printed to stderr for the log.
    if (!as_expected) std::cerr << (loaded ? std::string("loaded") : loaded.error()) << "\n";
    return as_expected ? 0 : 1;
  });
  if (!status) GTEST_SKIP() << "only root can read as another user";
  EXPECT_EQ(*status, 0);
}

// Held types' algorithms come first, in the order the types are held; the rest of the supported
// list follows in the library's order.
TEST(SftpKnownHostsTest, TheAlgorithmsOfTheHeldKeyTypesComeFirstMostWantedFirst) {
  struct Case {
    const char* name;
    std::vector<std::string_view> held;
    std::vector<std::string_view> supported;
    std::string expected;
  };
  // A held ssh-rsa puts rsa-sha2-512, rsa-sha2-256, then ssh-rsa ahead of everything, or just
  // ssh-rsa when the library lacks the others. Nothing held gives an empty string even when
  // algorithms are supported.
  const std::vector<Case> cases = {
      {"rsa-sha2 before ssh-rsa, whatever the library's order",
       {"ssh-rsa"},
       {"ssh-ed25519", "ssh-rsa", "rsa-sha2-256", "rsa-sha2-512"},
       "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-ed25519"},
      {"a library without rsa-sha2",
       {"ssh-rsa"},
       {"ecdsa-sha2-nistp256", "ssh-ed25519", "ssh-rsa", "ssh-dss"},
       "ssh-rsa,ecdsa-sha2-nistp256,ssh-ed25519,ssh-dss"},
      {"several held types",
       {"ssh-ed25519", "ecdsa-sha2-nistp256"},
       {"ecdsa-sha2-nistp256", "ssh-rsa", "ssh-ed25519"},
       "ssh-ed25519,ecdsa-sha2-nistp256,ssh-rsa"},
      {"nothing held", {}, {"ssh-ed25519"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sftp::hostkey_preference(c.held, c.supported), c.expected);
  }
}

TEST(SftpKnownHostsTest, ServersAreNamedAsOpenSshNamesThem) {
  // Port 22 keeps the bare name; any other port, 0 included, is written as [host]:port.
  EXPECT_EQ(sftp::known_hosts_name("files.example", 22), "files.example");
  EXPECT_EQ(sftp::known_hosts_name("files.example", 2222), "[files.example]:2222");
  EXPECT_EQ(sftp::known_hosts_name("10.0.0.1", 0), "[10.0.0.1]:0");
}

TEST(SftpKnownHostsTest, TheFileIsTheVariableOrTheHomeFoldersKnownHosts) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::string expected;
  };
  // HOME is saved because setenv changes it for the whole process and for the tests that run
  // later; it is restored at the end.
  const char* home = ::getenv("HOME");
  const std::optional<std::string> saved_home =
      home != nullptr ? std::optional<std::string>(home) : std::nullopt;
  ::setenv("HOME", "/home/agent", 1);
  // An empty variable is treated like an unset one: both fall back to HOME's .ssh/known_hosts.
  const std::vector<Case> cases = {
      {"variable", "/etc/zyr/known_hosts", "/etc/zyr/known_hosts"},
      {"empty variable", "", "/home/agent/.ssh/known_hosts"},
      {"no variable", std::nullopt, "/home/agent/.ssh/known_hosts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row sets or clears the variable itself, so no row depends on the one before.
    if (c.variable) {
      ::setenv(sftp::kKnownHostsVariable, c.variable->c_str(), 1);
    } else {
      ::unsetenv(sftp::kKnownHostsVariable);
    }
    // known_hosts_path reads the environment on each call, since the rows change it between calls.
    EXPECT_EQ(sftp::known_hosts_path(), c.expected);
  }
  ::unsetenv(sftp::kKnownHostsVariable);
  // HOME goes back to its saved value, or is removed if it was unset before.
  if (saved_home) {
    ::setenv("HOME", saved_home->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace zyr::core::protocols
