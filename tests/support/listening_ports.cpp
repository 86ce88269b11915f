/*
 * Finds a process's listening TCP ports by joining two /proc views: the socket inodes among its
 * descriptors, and the rows of the tcp and tcp6 tables, which list every socket in the network
 * namespace. Only rows whose inode the process holds and whose state is listening count.
 */
#include "support/listening_ports.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace zyr::testing {
namespace {

// The state column holds the kernel's TCP state number in hexadecimal; 0A is listening.
constexpr const char* kListenState = "0A";

// The inodes of the sockets among the process's descriptors ("socket:[123]").
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // For "socket:[123]" (12 characters), substr(8, 3) gives "123".
    if (!ec && target.starts_with("socket:[") && target.ends_with("]"))
      inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// Rows of /proc/<pid>/net/tcp{,6}: "sl local rem st tx:rx tr:when retr uid timeout inode …",
// the local address as hexadecimal "address:port".
void add_listening(const std::filesystem::path& table, const std::set<std::string>& inodes,
                   std::vector<std::uint16_t>& ports) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode))
      continue;
    if (state != kListenState || !inodes.contains(inode)) continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // For a local field "0100007F:1F90" the part after the last colon, 1F90, gives port 8080;
    // rfind also fits tcp6's longer address. Each row is one socket, so a port held by two sockets
    // is pushed twice.
    ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
  }
}

}  // namespace

std::vector<std::uint16_t> listening_tcp_ports(pid_t pid) {
  const std::set<std::string> inodes = socket_inodes(pid);
  std::vector<std::uint16_t> ports;
  if (inodes.empty()) return ports;
  const std::filesystem::path net = "/proc/" + std::to_string(pid) + "/net";
  add_listening(net / "tcp", inodes, ports);
  add_listening(net / "tcp6", inodes, ports);
  return ports;
}

}  // namespace zyr::testing
