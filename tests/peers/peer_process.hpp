#pragma once
// The child-process plumbing the peer fixtures share: start a server in the
// background, wait until it is ready, stop it by its pid, and run a helper
// program (openssl, ssh-keygen, useradd …) to its end. Blocking calls, meant
// for test set-up and tear-down on the test's own thread.
//
// Only pids returned by spawn_peer are waited for: nothing here reaps a
// process the test did not start.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zyr::testing {

// The whole file, or "" when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// Writes `text` as the whole file; the error names the path.
std::expected<void, std::string> write_text(const std::filesystem::path& path, const std::string& text);

// The test's own environment ("NAME=value" entries).
std::vector<std::string> inherited_environment();

// The test's environment without PYTHONHOME and PYTHONPATH: the variables of
// another Python installation break Debian's interpreter.
std::vector<std::string> environment_without_python();

struct PeerSpawn {
  std::vector<std::string> argv;         // argv[0] an absolute path
  std::vector<std::string> environment;  // the child's whole environment
  // Standard output and error both go here; standard input is /dev/null.
  std::filesystem::path output;
  bool truncate_output = false;  // false: append (mode 0600 when new); true: truncate (mode 0644)
  // A process group of its own, so stop_process_group reaches the server's
  // own children too.
  bool own_process_group = true;
};

// Starts the child. The error is "cannot run <argv[0]>: <cause>".
std::expected<pid_t, std::string> spawn_peer(const PeerSpawn& spawn);

// True once `pid` (our child) has ended; it is then reaped.
bool has_exited(pid_t pid);

// Waits up to `limit` for `pid` to end, reaping it; false when it still runs.
bool wait_for_exit(pid_t pid, std::chrono::steady_clock::duration limit);

// SIGTERM to the process group led by `pid`, SIGKILL to the group when it has
// not ended within `limit`; `pid` is reaped either way. No-op for pid <= 0.
void stop_process_group(pid_t pid, std::chrono::steady_clock::duration limit);

enum class Readiness { Ready, Exited, TimedOut };

// Polls `ready` until it holds, `pid` ends (it is then reaped) or `limit`
// passes, in that order of checking.
Readiness wait_until_ready(pid_t pid, std::chrono::steady_clock::duration limit,
                           const std::function<bool()>& ready);

// Starts the child and waits up to `limit` for it to create the file `ready`.
// The errors quote the child's output: "<name> ended early: …" when it exited
// (it is then reaped), "<name> did not start: …" when time ran out (it is then
// stopped as by stop_process_group).
std::expected<pid_t, std::string> start_with_ready_file(const PeerSpawn& spawn,
                                                        const std::filesystem::path& ready,
                                                        std::chrono::steady_clock::duration limit,
                                                        std::string_view name);

// A server that cannot pick its port and report it is told one: it is ready
// once that port accepts connections.
struct FreePortServer {
  // In the error: "<name> did not start: <output>".
  std::string_view name{};
  // The server's log, read for that error and for may_retry.
  std::filesystem::path output{};
  // Writes the server's configuration for `port` and starts it.
  std::function<std::expected<pid_t, std::string>(std::uint16_t port)> launch{};
  // Ends (and reaps) a server that did not accept connections in time.
  std::function<void(pid_t)> stop{};
  // Whether the output of a failed start leaves another port worth trying.
  std::function<bool(const std::string& output)> may_retry = [](const std::string&) { return true; };
  int attempts = 3;
  // How long each attempt may take to accept a connection.
  std::chrono::steady_clock::duration limit = std::chrono::seconds(15);
  // The server's first bytes, as for accepts_connections.
  std::string_view greeting{};
};

struct StartedServer {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

// Starts `server` on a port free_port() found and waits until it accepts
// connections. Another process may take the port between the probe and the
// server's bind, so a server that ends or does not accept within the limit is
// stopped and started again on a fresh port, up to `attempts` times. The errors
// are launch's own, or "<name> did not start: <output>".
std::expected<StartedServer, std::string> start_on_free_port(const FreePortServer& server);

// Whether a server's output says that its bind found the port taken: a start
// that another port may mend (FreePortServer::may_retry).
bool port_taken(const std::string& output);

// A port on 127.0.0.1 that was free a moment ago (another process may take it
// before the caller binds it).
std::expected<std::uint16_t, std::string> free_port();

// A port on 127.0.0.1 on which nothing listens: a connection to it is refused.
// A failure to find one fails the calling test.
std::uint16_t closed_port();

// True when a connection to 127.0.0.1:`port` is accepted and, when `greeting`
// is not empty, the server's first bytes (read within 2 s) are `greeting`.
bool accepts_connections(std::uint16_t port, std::string_view greeting = {});

// A socket listening on 127.0.0.1 at a free port, for a peer of the test's
// own (the caller closes `fd`); the error names the failing call.
struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;
};
std::expected<LoopbackListener, std::string> listen_on_loopback();

// A blocking TCP connection to 127.0.0.1:port (the caller closes it), or -1.
int connect_to_loopback(std::uint16_t port);

struct RunOutcome {
  int status = -1;     // exit status, or -1 when the program did not exit normally
  std::string output;  // standard output and error together
};

// Runs `argv` (argv[0] an absolute path) to its end with `input` on its
// standard input. Small inputs only: the input is written whole before the
// output is read.
std::expected<RunOutcome, std::string> run_command(const std::vector<std::string>& argv,
                                                   const std::vector<std::string>& environment,
                                                   std::string_view input = {});

}  // namespace zyr::testing
