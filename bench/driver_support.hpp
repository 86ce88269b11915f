#pragma once
// What the SFTP and FTP benchmark drivers share: serving a test fixture until
// the script stops it, and running one transfer to an exit code.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "util/runtime/runtime.hpp"

namespace zyr::bench {

// Starts a server with `start()` (an expected<unique_ptr<Server>, string>),
// publishes `describe(server)` (shell assignments) at `info_path`, then runs
// until SIGTERM or SIGINT; the server stops when it goes out of scope. The
// description is renamed into place whole, so that a reader never sees half
// of it. Returns the process exit code.
template <typename Start, typename Describe>
int serve_until_stopped(const std::string& info_path, Start start, Describe describe) {
  // Blocked before any thread starts, so that sigwait receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = start();
  if (!server) {
    fmt::print(stderr, "{}\n", server.error());
    return 1;
  }
  {
    std::ofstream info(info_path + ".part");
    info << describe(**server);
  }
  std::rename((info_path + ".part").c_str(), info_path.c_str());
  int received = 0;
  sigwait(&stop, &received);
  return 0;
}

// Runs one transfer of `handler` on a one-thread runtime; the error's display
// text goes to standard error. Returns the process exit code.
template <typename Handler>
int run_transfer(const Handler& handler, const std::string& source, const std::string& destination) {
  runtime::Runtime runtime(1);
  const auto result = runtime.block_on(handler->transfer(source, destination, {}, nullptr));
  if (!result) {
    fmt::print(stderr, "{}\n", result.error().display());
    return 1;
  }
  return 0;
}

}  // namespace zyr::bench
