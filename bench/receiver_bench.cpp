// Driver for bench/receiver_bench.sh.
//
// free-port: prints a TCP port of 127.0.0.1 that was free a moment ago.
// receive <port-file> <destination>: runs the agent receiver on a free port
//   with one token (execution id and token "bench") for <destination>, writes
//   the port to <port-file> once it listens, and exits 0 when the destination
//   has appeared (the receiver renames it into place whole).
// serve <port-file> <folder>: runs the agent receiver (its default options,
//   logging as the agent does) on a free port with the tokens "t" for the
//   execution ids honest0 to honest9999, each for <folder>/honest<n>, writes
//   the port to <port-file> once it listens, and serves until it is killed.
// send <port> <source> <receiver|raw>: connects to 127.0.0.1:<port> (retrying
//   while nothing listens), sends the authentication frame, waits for the
//   empty reply frame (receiver only), sends <source> in 1 MiB data frames and
//   the end frame, and waits for the other side to close the connection.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent_receiver/frames.hpp"
#include "agent_receiver/receiver.hpp"
#include "util/log.hpp"
#include "util/runtime/runtime.hpp"

namespace {

constexpr std::size_t kFrameBytes = std::size_t{1} << 20;

int usage() {
  std::fputs(
      "usage: zyr_receiver_bench free-port\n"
      "       zyr_receiver_bench receive <port-file> <destination>\n"
      "       zyr_receiver_bench serve <port-file> <folder>\n"
      "       zyr_receiver_bench send <port> <source> <receiver|raw>\n",
      stderr);
  return 2;
}

sockaddr_in address_of(std::uint16_t port, in_addr_t host) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(host);
  return address;
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = address_of(0, INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  ::close(fd);
  return ok ? ntohs(address.sin_port) : 0;
}

bool listening_on(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = address_of(port, INADDR_ANY);
  const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
  ::close(fd);
  return taken;
}

// Writes `port` to `port_file` whole (a reader never sees half of it).
void report_port(const std::string& port_file, std::uint16_t port) {
  {
    std::ofstream out(port_file + ".part");
    out << port << "\n";
  }
  std::rename((port_file + ".part").c_str(), port_file.c_str());
}

// Runs the receiver on a free port of `runtime` with `registry`'s tokens, waits
// until it listens and reports the port to `port_file`. Empty when it could
// not start.
std::optional<zyr::runtime::TaskHandle> start_receiver(zyr::runtime::Runtime& runtime,
                                                       zyr::agent_receiver::TokenRegistry& registry,
                                                       const std::string& port_file) {
  const std::uint16_t port = free_port();
  if (port == 0) return std::nullopt;
  auto task =
      zyr::runtime::spawn(runtime.executor(), zyr::agent_receiver::run_agent_receiver(registry, port, true));
  while (!listening_on(port)) {
    if (task.is_finished()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  report_port(port_file, port);
  return task;
}

int receive(const std::string& port_file, const std::string& destination) {
  zyr::agent_receiver::TokenRegistry registry;
  registry.insert("bench", "bench", destination, 3600);
  zyr::runtime::Runtime runtime(2);
  auto task = start_receiver(runtime, registry, port_file);
  if (!task) return 1;
  while (!std::filesystem::exists(destination)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  task->abort();
  return 0;
}

int serve(const std::string& port_file, const std::string& folder) {
  static_cast<void>(zyr::log::install_from_environment());
  zyr::agent_receiver::TokenRegistry registry;
  for (int n = 0; n < 10000; ++n) {
    const std::string id = "honest" + std::to_string(n);
    registry.insert(id, "t", std::filesystem::path(folder) / id, 3600);
  }
  zyr::runtime::Runtime runtime(2);
  auto task = start_receiver(runtime, registry, port_file);
  if (!task) return 1;
  while (!task->is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 1;
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

int send(std::uint16_t port, const std::string& source, bool expect_reply) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = address_of(port, INADDR_LOOPBACK);
  for (int attempt = 0; ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
       ++attempt) {
    if (attempt == 2000) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string auth = R"({"execution_id":"bench","token":"bench"})";
  const auto auth_length = zyr::agent_receiver::encode_frame_length(auth.size());
  if (!send_all(fd, auth_length.data(), 8) || !send_all(fd, auth.data(), auth.size())) return 1;
  if (expect_reply) {
    char reply[8];
    if (::recv(fd, reply, sizeof reply, MSG_WAITALL) != 8 ||
        std::string_view(reply, 8) != std::string(8, '\0'))
      return 1;
  }
  const int file = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return 1;
  std::vector<char> buffer(8 + kFrameBytes);
  for (;;) {
    const ssize_t got = ::read(file, buffer.data() + 8, kFrameBytes);
    if (got < 0) return 1;
    const auto length = zyr::agent_receiver::encode_frame_length(static_cast<std::uint64_t>(got));
    std::copy(length.begin(), length.end(), buffer.begin());
    if (!send_all(fd, buffer.data(), 8 + static_cast<std::size_t>(got))) return 1;
    if (got == 0) break;
  }
  ::close(file);
  ::shutdown(fd, SHUT_WR);
  // The other side closes once the file is complete.
  char rest[64];
  while (::recv(fd, rest, sizeof rest, 0) > 0) {
  }
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view mode = argv[1];
  if (mode == "free-port" && argc == 2) {
    std::printf("%u\n", static_cast<unsigned>(free_port()));
    return 0;
  }
  if (mode == "receive" && argc == 4) return receive(argv[2], argv[3]);
  if (mode == "serve" && argc == 4) return serve(argv[2], argv[3]);
  if (mode == "send" && argc == 5)
    return send(static_cast<std::uint16_t>(std::stoul(argv[2])), argv[3],
                std::string_view(argv[4]) == "receiver");
  return usage();
}
