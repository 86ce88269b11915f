/*
 * Starts a ProFTPD server with its SFTP module as a child process for tests and hands out its
 * port, host key line, remote folder and logs. start makes the object and calls launch. launch
 * looks up the shared test account, prepares the remote folder and the keys under folder_, then
 * passes a per-port launch callback to start_on_free_port, which returns the pid and port. The
 * destructor later stops that pid's process group. Fixed file names in folder_ tie the
 * configuration text to known_hosts_line, put_remote_file and log, which read those files back.
 */
#include "peers/proftpd_fixture.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "peers/peer_process.hpp"
#include "peers/sshd_fixture.hpp"

namespace zyr::testing {
namespace {

using namespace std::chrono_literals;

// Where scripts/install-deps.sh unpacks Debian's packages.
const std::filesystem::path kRoot = std::filesystem::path(ZYR_SOURCE_DIR) / "build/deps/proftpd";
constexpr const char* kSshKeygen = "/usr/bin/ssh-keygen";
// A launch is retried up to five times, and only when port_taken judges the failure to be a taken
// port.
constexpr int kStartAttempts = 5;
constexpr auto kStartTimeout = 15s;
constexpr auto kStopTimeout = 10s;

// Builds the whole configuration for one port. Every file ProFTPD writes lands in `folder`,
// DefaultRoot confines sessions to folder/remote, and the Limit LOGIN block admits `user` alone
// and denies everyone else. A retry on another port only changes the Port line.
std::string proftpd_config(const std::filesystem::path& folder, const std::string& user,
                           const std::string& group, const ProftpdOptions& options, std::uint16_t port) {
  std::string text = fmt::format(
      "ServerType standalone\nServerName \"zyr tests\"\nDefaultServer on\nUseIPv6 off\n"
      "DefaultAddress 127.0.0.1\nSocketBindTight on\nPort {}\n"
      "PidFile {}\nScoreboardFile {}\nDelayTable none\nWtmpLog off\nTransferLog none\n"
      "User {}\nGroup {}\nUmask 022\nRequireValidShell off\nAuthOrder mod_auth_unix.c\n"
      "ModulePath {}\nLoadModule mod_sftp.c\n"
      "SFTPEngine on\nSFTPLog {}\nSFTPHostKey {}\nSFTPAuthMethods publickey\n"
      "SFTPAuthorizedUserKeys file:{}\nSFTPKeyBlacklist none\n"
      "DefaultRoot {}\nAllowOverwrite on\n<Limit LOGIN>\n  AllowUser {}\n  DenyAll\n</Limit>\n",
      port, (folder / "proftpd.pid").string(), (folder / "scoreboard").string(), user, group,
      (kRoot / "usr/lib/proftpd").string(), (folder / "sftp.log").string(),
      (folder / "host_ed25519").string(), (folder / "authorized_keys").string(), (folder / "remote").string(),
      user);
  // The ".*" pattern matches every client's version string, so the small window applies to all
  // connections.
  if (options.small_window) text += "SFTPClientMatch \".*\" channelWindowSize 32KB channelPacketSize 4KB\n";
  // An empty cipher list writes no SFTPCiphers line, so ProFTPD keeps its own set.
  if (!options.ciphers.empty()) text += fmt::format("SFTPCiphers {}\n", options.ciphers);
  return text;
}

}  // namespace

// If launch fails, the unique_ptr destroys the half-built server, so its destructor runs with pid_
// still -1.
std::expected<std::unique_ptr<ProftpdServer>, std::string> ProftpdServer::start(ProftpdOptions options) {
  auto server = std::make_unique<ProftpdServer>(Key());
  if (auto launched = server->launch(options); !launched) return std::unexpected(launched.error());
  return server;
}

std::expected<void, std::string> ProftpdServer::launch(const ProftpdOptions& options) {
  const auto binary = kRoot / "usr/sbin/proftpd";
  // Checking the binary before the root check makes a missing install the first error a test sees.
  if (::access(binary.c_str(), X_OK) != 0) {
    return std::unexpected(fmt::format("{} is missing (run scripts/install-deps.sh)", binary.string()));
  }
  if (::geteuid() != 0) return std::unexpected(std::string("ProFTPD runs its sessions as root only"));
  // This is the same account the sshd fixture uses; sftp_test_account creates it under a file
  // lock.
  auto account = sftp_test_account();
  if (!account) return std::unexpected(account.error());
  user_ = account->name;
  uid_ = account->uid;
  gid_ = account->gid;
  // The configuration's Group directive takes a name, so the primary gid is turned into a group
  // name here.
  const group* primary = ::getgrgid(gid_);
  if (primary == nullptr) return std::unexpected(fmt::format("no group {} for {}", gid_, user_));
  const std::string group_name = primary->gr_name;

  // The session, running as the account, reads the authorised keys.
  std::filesystem::permissions(folder_, std::filesystem::perms(0755));
  std::filesystem::create_directory(remote_folder());
  // Sessions run as the account, so the folder they are confined to must belong to it, or uploads
  // there would be refused.
  if (::chown(remote_folder().c_str(), uid_, gid_) != 0) {
    return std::unexpected(fmt::format("chown {}: {}", remote_folder().string(), std::strerror(errno)));
  }
  // Both generate_ssh_key calls run while the initializer list is built, before either result is
  // checked; the loop then returns the first failure.
  for (auto made :
       {generate_ssh_key(folder_ / "host_ed25519", "ed25519"), generate_ssh_key(key_path(), "ed25519")}) {
    if (!made) return std::unexpected(made.error());
  }
  // ProFTPD reads authorised keys in RFC 4716's form only.
  auto exported =
      run_command({kSshKeygen, "-e", "-f", key_path().string() + ".pub"}, inherited_environment());
  if (!exported) return std::unexpected(exported.error());
  if (exported->status != 0)
    return std::unexpected(fmt::format("ssh-keygen -e failed: {}", exported->output));
  if (auto written = write_text(folder_ / "authorized_keys", exported->output); !written) {
    return std::unexpected(written.error());
  }

  const auto config = folder_ / "proftpd.conf";
  const auto log_file = folder_ / "proftpd.log";
  std::vector<std::string> environment = inherited_environment();
  // The unpacked binary and modules link against libraries that exist only under kRoot, so the
  // loader is pointed there.
  environment.push_back("LD_LIBRARY_PATH=" + (kRoot / "usr/lib/x86_64-linux-gnu").string());
  // The configuration is rewritten before every spawn because the port is written into it. `-n`
  // keeps ProFTPD in the foreground, so the returned pid is the server itself.
  auto launch_on = [&](std::uint16_t port) -> std::expected<pid_t, std::string> {
    if (auto written = write_text(config, proftpd_config(folder_, user_, group_name, options, port));
        !written)
      return std::unexpected(written.error());
    // Session processes stay in the server's process group.
    return spawn_peer({.argv = {binary.string(), "-n", "-c", config.string()},
                       .environment = environment,
                       .output = log_file,
                       .truncate_output = true});
  };
  // A failed attempt is stopped with its whole process group, so session processes from that
  // attempt do not outlive it.
  auto started = start_on_free_port({
      .name = "proftpd",
      .output = log_file,
      .launch = launch_on,
      .stop = [](pid_t pid) { stop_process_group(pid, kStopTimeout); },
      // A port taken between the probe and ProFTPD's bind is worth another try.
      .may_retry = port_taken,
      .attempts = kStartAttempts,
      .limit = kStartTimeout,
  });
  if (!started) return std::unexpected(started.error());
  // pid_ and port_ are set only on success; after a failure pid_ stays -1.
  pid_ = started->pid;
  port_ = started->port;
  return {};
}

ProftpdServer::~ProftpdServer() {
  stop_process_group(pid_, kStopTimeout);
}

std::string ProftpdServer::known_hosts_line() const {
  return fmt::format("[127.0.0.1]:{} {}", port_, public_key_of(folder_ / "host_ed25519"));
}

// A chown failure is recorded as a non-fatal test failure, and the path is still returned so the
// test can go on.
std::filesystem::path ProftpdServer::put_remote_file(std::string_view name, std::string_view content) const {
  const auto path = remote_folder() / name;
  write_file(path, content);
  if (::chown(path.c_str(), uid_, gid_) != 0)
    ADD_FAILURE() << "chown " << path << ": " << std::strerror(errno);
  return path;
}

std::string ProftpdServer::log() const {
  return read_text(folder_ / "proftpd.log") + read_text(folder_ / "sftp.log");
}

}  // namespace zyr::testing
