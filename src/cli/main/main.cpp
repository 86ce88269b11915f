// The zyr-agent-cli executable: everything happens in agent_main.

#include <csignal>
#include <string>
#include <vector>

#include "cli/run.hpp"

int main(int argc, char** argv) {
  // A closed output pipe (`zyr-agent-cli jobs list | head`) makes a write fail,
  // and the failed write is dropped, instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  return zyr::cli::agent_main(std::vector<std::string>(argv, argv + argc));
}
