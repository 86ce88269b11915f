/*
 * Runs systemctl as a child process and turns its result into text or a ServiceError.
 * run_systemctl wraps the internal run, so an allocation failure comes back as a CommandFailed
 * carrying the ENOMEM text instead of escaping to the caller.
 */
#include "cli/systemctl.hpp"

#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/os_error.hpp"
#include "util/out_of_memory.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace zyr::cli {
namespace {

std::expected<std::string, ServiceError> run(bool user, const std::vector<std::string>& arguments) {
  process::Command command;
  command.program = "systemctl";
  if (user) command.arguments.emplace_back("--user");
  command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  command.environment = process::environment_with({});
  // With standard input null, the child reads nothing from the caller's terminal.
  command.stdin_source = process::Stdin::Null;
  auto finished = process::run_to_completion(command);
  if (!finished) {
    return std::unexpected(
        ServiceError::command_failed(fmt::format("Failed to execute systemctl: {}", finished.error())));
  }
  // Success means only a normal exit with status 0. A non-zero exit or any other kind of
  // ExitStatus counts as failure.
  const bool succeeded = finished->status == process::ExitStatus{process::ExitStatus::Kind::Exited, 0};
  // is-active exits non-zero when the unit is not active, but its output (for example "inactive")
  // is still the answer, so it is returned whatever the status.
  if (succeeded || (!arguments.empty() && arguments.front() == "is-active")) {
    return text::decode_utf8_lossy(finished->stdout_bytes);
  }
  return std::unexpected(
      ServiceError::command_failed(fmt::format("systemctl {} failed: {}", fmt::join(arguments, " "),
                                               text::decode_utf8_lossy(finished->stderr_bytes))));
}

}  // namespace

std::expected<std::string, ServiceError> run_systemctl(bool user, const std::vector<std::string>& arguments) {
  return or_out_of_memory([&] { return run(user, arguments); },
                          [] {
                            return std::unexpected(ServiceError::command_failed(
                                fmt::format("Failed to execute systemctl: {}", os_error_text(ENOMEM))));
                          });
}

}  // namespace zyr::cli
