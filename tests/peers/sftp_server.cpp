/*
 * Runs the paramiko script sftp_server.py as a child process and reads back what it reports.
 * launch creates root(), makes an ECDSA user key and turns the options into command-line flags. It
 * then waits for the script's ready file and parses the port and host key from it. The destructor
 * stops the process group of the stored pid. reads() parses the read log that the script appends
 * to, and put_file writes straight into root().
 */
#include "peers/sftp_server.hpp"

#include <chrono>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "peers/peer_process.hpp"

namespace zyr::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kSshKeygen = "/usr/bin/ssh-keygen";
// paramiko makes its host key at start-up.
constexpr auto kStartTimeout = 30s;
constexpr auto kStopTimeout = 10s;

// The script is found through the source tree, not the build tree, so no copy step is needed.
fs::path script_path() {
  return fs::path(ZYR_SOURCE_DIR) / "tests" / "peers" / "sftp_server.py";
}

}  // namespace

std::expected<std::unique_ptr<PythonSftpServer>, std::string> PythonSftpServer::start(
    PythonSftpServerOptions options) {
  auto server = std::make_unique<PythonSftpServer>(Key{});
  if (auto launched = server->launch(options); !launched) return std::unexpected(launched.error());
  return server;
}

std::expected<void, std::string> PythonSftpServer::launch(const PythonSftpServerOptions& options) {
  std::error_code ec;
  // The error_code overload turns a failure into an error value instead of an exception.
  fs::create_directories(root(), ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", root().string(), ec.message()));
  // `-N ""` gives the user key no passphrase. Its ".pub" file becomes the script's
  // --authorized-key argument.
  auto made = run_command({kSshKeygen, "-q", "-t", "ecdsa", "-N", "", "-f", key_path().string()},
                          environment_without_python());
  if (!made) return std::unexpected(made.error());
  if (made->status != 0) return std::unexpected(fmt::format("ssh-keygen failed: {}", made->output));
  const fs::path ready = folder_ / "ready";
  std::vector<std::string> argv = {kPython,
                                   script_path().string(),
                                   "--root",
                                   root().string(),
                                   "--user",
                                   user_,
                                   "--password",
                                   password_,
                                   "--ready-file",
                                   ready.string(),
                                   "--read-log",
                                   read_log().string(),
                                   "--read-cap",
                                   std::to_string(options.read_cap),
                                   "--authorized-key",
                                   key_path().string() + ".pub"};
  // A flag is added only when its option differs from the default, so a default-built options
  // struct adds no extra flags.
  if (!options.sizes) argv.push_back("--no-size");
  if (options.empty_reads) argv.push_back("--empty-reads");
  // A zero or negative delay passes no flag at all.
  if (options.eof_delay.count() > 0) {
    argv.insert(argv.end(), {"--eof-delay-ms", std::to_string(options.eof_delay.count())});
  }
  if (options.reordered) argv.push_back("--reordered");
  if (options.small_window) argv.push_back("--small-window");
  // The start timeout is 30 s, not 15 s, because paramiko makes its host key during start-up
  // before it writes the ready file.
  auto pid = start_with_ready_file({argv, environment_without_python(), folder_ / "server.out"}, ready,
                                   kStartTimeout, "sftp_server.py");
  if (!pid) return std::unexpected(pid.error());
  pid_ = *pid;
  std::istringstream line(read_text(ready));
  std::string type;
  std::string key;
  // The ready file holds "<port> <type> <base64>". If the port stays 0 or the key is empty, the
  // file was incomplete, and the error quotes what it held.
  line >> port_ >> type >> key;
  if (port_ == 0 || key.empty()) return std::unexpected(fmt::format("sftp_server.py wrote '{}'", line.str()));
  host_key_ = type + " " + key;
  return {};
}

PythonSftpServer::~PythonSftpServer() {
  stop_process_group(pid_, kStopTimeout);
}

std::string PythonSftpServer::known_hosts_line() const {
  return fmt::format("[127.0.0.1]:{} {}", port_, host_key_);
}

// Each log line is "<offset> <length> <name>". For example, "65536 32768 dir/a b.bin" gives
// {65536, 32768} when `name` is "dir/a b.bin". The std::ws skips the single separator, getline
// keeps the name's inner spaces, and the name must match exactly. Lines that fail to parse are
// skipped.
std::vector<SftpRead> PythonSftpServer::reads(std::string_view name) const {
  // "<offset> <length> <name>": the name last, as it may hold spaces.
  std::vector<SftpRead> reads;
  std::istringstream lines(read_text(read_log()));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    SftpRead read;
    std::string logged;
    if (fields >> read.offset >> read.length && std::getline(fields >> std::ws, logged) && logged == name)
      reads.push_back(read);
  }
  return reads;
}

// No chown is needed here: the script runs as the test's own user.
void PythonSftpServer::put_file(std::string_view name, std::string_view content) const {
  write_file(root() / name, content);
}

}  // namespace zyr::testing
