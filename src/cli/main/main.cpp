// The zyr-agent-cli executable: everything happens in agent_main.

#include <malloc.h>

#include <csignal>
#include <string>
#include <vector>

#include "cli/run.hpp"

int main(int argc, char** argv) {
  // Before any thread starts: glibc would give each thread that allocates an
  // arena of its own (up to eight per core), each keeping the memory freed in
  // it, so a long-running agent with one worker per core grew by megabytes.
  // Its threads wait on the network and the disks, not on malloc's lock.
  // (A no-op under the sanitizers, whose allocator is their own.)
  ::mallopt(M_ARENA_MAX, 1);
  // A closed output pipe (`zyr-agent-cli jobs list | head`) makes a write fail,
  // and the failed write is dropped, instead of killing the process in the
  // middle of its work; the command ends as SIGPIPE would have ended it once
  // its work is done (agent_main).
  std::signal(SIGPIPE, SIG_IGN);
  return zyr::cli::agent_main(std::vector<std::string>(argv, argv + argc));
}
