/*
 * Finds, checks, reads, writes and removes the file that holds the agent's process id.
 * secure_pid_file checks the folders and gives the holding folder, held open, with the file's name
 * there. read_pid_file, write_pid_file and remove_pid_file then reach the file only by that name
 * through the folder's descriptor, so the I/O happens in the folder that was checked. Reading and
 * removing share read_pid_text and parse_pid_text. A write_pid_file that fails after the file was
 * already replaced calls remove_pid_file, which deletes only a file that still holds this
 * process's id.
 */
#include "cli/pid.hpp"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "cli/agent_paths.hpp"
#include "cli/log_target.hpp"
#include "util/file_io.hpp"
#include "util/log.hpp"
#include "util/replace_file.hpp"
#include "util/text.hpp"
#include "util/trusted_path.hpp"

namespace zyr::cli {
namespace {

// A link counts: it is refused when read, not taken for a missing file.
bool exists_at(const files::CheckedFolder& folder, const std::string& name) {
  // Any lstat_at error, not only a missing name, makes this false, so the callers then treat the
  // name as empty.
  return files::lstat_at(folder.fd.get(), name).has_value();
}

// A PID file is a few bytes; the cap keeps a wrong --pid-file (a device, a
// huge file) from being read without end. The file is judged as opened: one
// that another user put at the name after the check (in a sticky folder)
// would name any process to signal. The error is why it cannot be read.
std::expected<std::string, std::string> read_pid_text(const files::CheckedFolder& folder,
                                                      const std::string& name) {
  // The result is nested: an outer error for the open step and an inner one for a file refused as
  // it stands. Each becomes its display text.
  auto opened = files::open_own_file_in(folder, name, files::joined_path(folder.path, name));
  if (!opened) return std::unexpected(opened.error().display());
  if (!*opened) return std::unexpected(opened->error().display());
  // The read stops at kOperatorFileMaxBytes, so an oversized file is an error here and is never
  // parsed.
  auto content = files::read_open_file((*opened)->get(), files::kOperatorFileMaxBytes);
  if (!content) return std::unexpected(content.error().display());
  return std::move(*content);
}

}  // namespace

std::filesystem::path pid_file_path(const std::optional<std::filesystem::path>& explicit_path) {
  if (explicit_path) return *explicit_path;
  return agent_data_dir() / kPidFileName;
}

std::expected<std::optional<files::FilePlace>, std::string> secure_pid_file(const std::filesystem::path& path,
                                                                            bool default_location) {
  if (default_location) {
    auto folder = secure_existing_data_folder(DataFiles::Pid);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // A missing data folder gives no place at all, not an error, so a caller sees no PID file.
    if (!*folder) return std::nullopt;
    return files::FilePlace{std::move(**folder), std::string(kPidFileName)};
  }
  // An explicit path gets the full walk with links refused, and the file is closed to writing by
  // others (Closing::Writable).
  auto place =
      files::secure_file_place(path.string(), files::Closing::Writable, files::Links::Refuse, kCliLogTarget);
  if (!place) return std::unexpected(place.error().display());
  return std::move(*place);
}

// Worked example: " +42\n" trims to "+42", loses the sign and gives 42. "-1" fails on '-', since
// only '+' is taken as a sign.
std::expected<std::uint32_t, std::string> parse_pid_text(std::string_view text) {
  std::string_view digits = text::trim_white_space(text);
  if (digits.empty()) return std::unexpected("cannot parse integer from empty string");
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    // A lone "+" counts as an invalid digit, not as an empty string.
    if (digits.empty()) return std::unexpected("invalid digit found in string");
  }
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The check after each digit keeps value at or below 4294967295 before the next multiply, so
    // the uint64 never wraps. For "4294967296" the last digit pushes it one past the limit.
    if (value > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

std::expected<std::optional<std::uint32_t>, std::string> read_pid_file(const files::CheckedFolder& folder,
                                                                       const std::string& name) {
  // The existence check comes first, so a missing file is "no id" rather than an open error.
  if (!exists_at(folder, name)) return std::optional<std::uint32_t>{};
  auto content = read_pid_text(folder, name);
  if (!content) return std::unexpected(fmt::format("Failed to read PID file: {}", content.error()));
  // Bytes that are not UTF-8 count as a read failure, not as an invalid PID.
  if (!text::is_valid_utf8(*content))
    return std::unexpected(std::string("Failed to read PID file: the file is not valid UTF-8 text"));
  auto pid = parse_pid_text(*content);
  if (!pid) return std::unexpected(fmt::format("Invalid PID in file: {}", pid.error()));
  return std::optional<std::uint32_t>(*pid);
}

std::expected<void, std::string> write_pid_file(const files::CheckedFolder& folder, const std::string& name,
                                                const std::filesystem::path& path) {
  const auto pid = static_cast<long>(::getpid());
  files::ReplaceOptions options;
  options.new_file_mode = 0644;
  options.destination_link = files::Links::Refuse;
  if (auto written = files::replace_file(folder, name, fmt::format("{}\n", pid), options); !written) {
    // The message says "create" only when the open step failed, and "write" for every later step.
    const bool creating = written.error().step == files::ReplaceError::Step::Open;
    // A file that holds the id of a process about to give up would send a
    // later `stop` to whatever process gets that id next.
    if (written.error().replaced()) remove_pid_file(folder, name, path);
    return std::unexpected(fmt::format("Failed to {} PID file {}: {}", creating ? "create" : "write",
                                       path.string(), written.error().display()));
  }
  log::info(kCliLogTarget, "Wrote PID {} to {}", pid, path.string());
  return {};
}

void remove_pid_file(const files::CheckedFolder& folder, const std::string& name,
                     const std::filesystem::path& path) {
  if (!exists_at(folder, name)) return;
  const auto content = read_pid_text(folder, name);
  if (!content) {
    log::warn(kCliLogTarget, "PID file {} could not be read: {}; left in place", path.string(),
              content.error());
    return;
  }
  const auto held = parse_pid_text(*content);
  // Text that is not an id leaves the file alone, logged the same way as another process's id.
  if (!held || static_cast<long>(*held) != static_cast<long>(::getpid())) {
    log::info(kCliLogTarget, "PID file {} holds another process id; left in place", path.string());
    return;
  }
  // The delete goes through the same folder descriptor as the read, so it targets the name that
  // was just checked.
  if (auto removed = files::remove_at(folder.fd.get(), name); !removed) {
    log::warn(kCliLogTarget, "Failed to remove PID file {}: {}", path.string(), removed.error().display());
    return;
  }
  log::info(kCliLogTarget, "Removed PID file {}", path.string());
}

}  // namespace zyr::cli
