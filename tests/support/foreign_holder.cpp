/*
 * Starts a bash holder as another account, which creates and flocks each named file and then
 * blocks reading its standard input. The constructor wires pipes to the holder's input and output,
 * waits for its "ready" line and keeps only the input's writing end. The destructor closes that
 * end, so the holder's read ends, it exits and drops its locks, and is then reaped.
 */
#include "support/foreign_holder.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "support/spawn_defaults.hpp"

extern char** environ;

namespace zyr::testing {
namespace {

// Creates and locks each file it is given, says "ready", then holds them
// until its standard input ends.
constexpr std::string_view kHolderScript = R"(
cd -- "$1" || exit 1
shift
for name in "$@"; do
  exec {fd}>"$name" || exit 1
  printf 'theirs\n' >&"$fd" || exit 1
  flock --exclusive --nonblock "$fd" || exit 1
done
echo ready
read -r _
)";

// The first line the holder writes, read until its end or the holder's.
std::string first_line(int fd) {
  std::string line;
  char byte = 0;
  for (;;) {
    const ssize_t got = ::read(fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || byte == '\n') return line;
    line.push_back(byte);
  }
}

}  // namespace

ForeignHolder::ForeignHolder(const std::filesystem::path& folder, const std::vector<std::string>& names,
                             uid_t uid, gid_t gid) {
  if (!running_as_root()) return;
  int input[2];
  int output[2];
  // Both pipes are close-on-exec, so the holder keeps only the copies dup2 puts at 0 and 1, and
  // closing stop_fd_ really ends its input.
  if (::pipe2(input, O_CLOEXEC) != 0) return;
  if (::pipe2(output, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    return;
  }
  std::vector<std::string> args = as_unprivileged(uid, gid);
  args.insert(args.end(), {"/bin/bash", "-c", std::string(kHolderScript), "holder", folder.string()});
  args.insert(args.end(), names.begin(), names.end());
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  const DefaultSignals attributes;
  auto argv = c_strings(args);
  const int failure = ::posix_spawn(&pid_, argv[0], &actions, attributes.get(), argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  stop_fd_ = input[1];
  if (failure != 0) pid_ = -1;
  // The parent's copy of the output's writing end is already closed, so a holder that exits early
  // gives end of file instead of a hang; a partial line is not "ready".
  if (pid_ > 0) ready_ = first_line(output[0]) == "ready";
  ::close(output[0]);
}

ForeignHolder::~ForeignHolder() {
  // Closed before waiting, since the holder ends only once its read sees end of file.
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (pid_ <= 0) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace zyr::testing
