#pragma once
// How a test learns the port that a child process bound as port 0.

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace zyr::testing {

// The TCP ports (IPv4 and IPv6) on which process `pid` has a listening
// socket, read from /proc; empty when it has none or cannot be read.
std::vector<std::uint16_t> listening_tcp_ports(pid_t pid);

}  // namespace zyr::testing
