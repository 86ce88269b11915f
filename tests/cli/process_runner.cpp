/*
 * Starts a program with stdin from /dev/null and its stdout and stderr on two pipes, reads both
 * pipes until each reaches end of file, then reaps the child and records how it ended. The pipes
 * are made with O_CLOEXEC, so at exec the child keeps only the descriptors 1 and 2 that dup2 gives
 * it. Any failure to set up or start is reported with ADD_FAILURE and returns a ProcessResult
 * whose exit_status is -1.
 */
#include "process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "support/spawn_defaults.hpp"

namespace zyr::cli::testing {
using zyr::testing::c_strings;

ProcessResult run_process(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  ProcessResult result;
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Input comes from /dev/null, so a child that reads stdin gets end of file at once instead of
  // blocking.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp = c_strings(env);
  pid_t pid = -1;
  const zyr::testing::DefaultSignals attributes;
  const int failure = ::posix_spawn(&pid, argv[0], &actions, attributes.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends are already closed, so the reads below see end of file once the child,
  // and anything that inherited its pipes, has closed them.
  if (failure != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ADD_FAILURE() << "posix_spawn " << args[0] << ": " << std::strerror(failure);
    return result;
  }

  std::array<pollfd, 2> fds = {pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks = {&result.out, &result.err};
  // The number of pipes not yet at end of file; the loop runs until both are done.
  int open_streams = 2;
  // A bound against a hung program: the test fails instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (open_streams > 0) {
    // After the kill the loop stops; the read ends are closed below and waitpid reaps the killed
    // child.
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << args[0] << " still runs after two minutes; killed";
      ::kill(pid, SIGKILL);
      break;
    }
    // The one-second poll timeout lets the deadline be checked even while the child prints
    // nothing.
    if (::poll(fds.data(), fds.size(), 1000) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll: " << std::strerror(errno);
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // A finished stream has fd -1, which poll skips and this loop skips too; index i is both the
      // pollfd and its sink.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      // A read of 0 is end of file, and an error other than EINTR also ends that stream; after
      // EINTR the stream stays open for the next poll.
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal leaves exit_status at -1 and sets end_signal instead.
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.end_signal = WTERMSIG(status);
  return result;
}

}  // namespace zyr::cli::testing
