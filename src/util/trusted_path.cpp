#include "util/trusted_path.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/paths.hpp"

namespace zyr::files {
namespace {

using Kind = TrustError::Kind;

constexpr mode_t kGroupOtherWrite = S_IWGRP | S_IWOTH;
constexpr mode_t kGroupOtherAll = S_IRWXG | S_IRWXO;

// No path there, nor can one be: a component above is not a folder. The
// caller's own use of the path reports that.
bool nothing_there(int os_errno) {
  return os_errno == ENOENT || os_errno == ENOTDIR;
}

bool trusted_owner(uid_t owner) {
  return owner == 0 || owner == ::geteuid();
}

std::unexpected<TrustError> refused(Kind kind, const std::string& path, const std::string& at,
                                    const struct stat& info) {
  return std::unexpected(TrustError{kind, path, at, info.st_uid, info.st_mode & 07777, 0});
}

std::unexpected<TrustError> os_failure(const std::string& path, const std::string& at, int os_errno) {
  return std::unexpected(TrustError{Kind::Os, path, at, 0, 0, os_errno});
}

std::string owner_text(uid_t owner) {
  if (const auto name = paths::user_name(owner)) return fmt::format("{} (uid {})", *name, owner);
  return fmt::format("uid {}", owner);
}

// The deepest folder at or above `path` that exists, with its links resolved;
// absent when none does (a relative path whose working folder is gone).
std::expected<std::optional<std::filesystem::path>, int> real_existing_folder(std::filesystem::path path) {
  while (true) {
    const std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
    if (real) return std::filesystem::path(real.get());
    if (!nothing_there(errno)) return std::unexpected(errno);
    if (!path.has_relative_path()) return std::nullopt;
    path = path.parent_path();
  }
}

// `path` made absolute and without a trailing separator: its parent is the
// folder that holds it.
std::expected<std::filesystem::path, int> absolute_of(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(ec.value());
  absolute = absolute.lexically_normal();
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return absolute;
}

// The new mode of a path of this user's that `closing` applies to, or absent
// when it keeps its mode; the line that says so.
std::optional<mode_t> closed_mode(mode_t mode, Closing closing) {
  const mode_t taken = closing == Closing::All        ? kGroupOtherAll
                       : closing == Closing::Writable ? kGroupOtherWrite
                                                      : 0;
  if ((mode & taken) == 0) return std::nullopt;
  return mode & S_IRWXU;
}

void log_closed(std::string_view target, const std::string& path, mode_t old_mode, mode_t new_mode) {
  if ((old_mode & kGroupOtherWrite) != 0) {
    log::warn(target, "{} could be written by group or others (mode {:04o}); closed to {:04o}", path,
              old_mode & 07777, new_mode);
  } else {
    log::info(target, "{} could be read by group or others (mode {:04o}); closed to {:04o}", path,
              old_mode & 07777, new_mode);
  }
}

// The owner and mode rules shared by folders and files; `close` changes the
// mode of a path of this user's.
template <typename Close>
std::expected<void, TrustError> apply_rules(const std::string& path, const struct stat& info, Closing closing,
                                            std::string_view log_target, Close close) {
  if (!trusted_owner(info.st_uid)) return refused(Kind::OtherOwner, path, path, info);
  const auto wanted = closed_mode(info.st_mode, closing);
  if (!wanted) return {};
  if (info.st_uid != ::geteuid()) {
    // Root's, and this user is not root: only writing by others matters here.
    if ((info.st_mode & kGroupOtherWrite) != 0) return refused(Kind::OthersMayWrite, path, path, info);
    return {};
  }
  while (close(*wanted) != 0) {
    if (errno != EINTR) return os_failure(path, path, errno);
  }
  log_closed(log_target, path, info.st_mode, *wanted);
  return {};
}

}  // namespace

std::string TrustError::display() const {
  const std::string subject = at == path ? std::string("it") : fmt::format("the folder {} above it", at);
  switch (kind) {
    case Kind::OtherOwner:
      return fmt::format("Refusing to use {}: {} belongs to another user, {}", path, subject,
                         owner_text(owner));
    case Kind::OthersMayWrite:
      return fmt::format("Refusing to use {}: other users may write to {} (mode {:04o})", path, subject,
                         mode);
    case Kind::Link:
      return fmt::format("Refusing to use {}: it is a symbolic link", path);
    case Kind::Os:
      return fmt::format("Cannot check {}: {}", at, os_error_text(os_errno));
  }
  return {};
}

std::expected<void, TrustError> check_folders_above(const std::string& path) {
  const auto absolute = absolute_of(path);
  if (!absolute) return os_failure(path, path, absolute.error());
  if (!absolute->has_relative_path()) return {};
  const auto existing = real_existing_folder(absolute->parent_path());
  if (!existing) return os_failure(path, absolute->parent_path().string(), existing.error());
  if (!*existing) return {};
  for (std::filesystem::path folder = **existing;; folder = folder.parent_path()) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return os_failure(path, folder.string(), errno);
    if (!trusted_owner(info.st_uid)) return refused(Kind::OtherOwner, path, folder.string(), info);
    if ((info.st_mode & S_IWOTH) != 0 && (info.st_mode & S_ISVTX) == 0)
      return refused(Kind::OthersMayWrite, path, folder.string(), info);
    if (!folder.has_relative_path()) return {};
  }
}

std::expected<void, TrustError> secure_own_folder(const std::string& folder, Closing closing,
                                                  std::string_view log_target) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    if (nothing_there(errno)) return {};
    return os_failure(folder, folder, errno);
  }
  if (!S_ISDIR(info.st_mode)) return {};
  return apply_rules(folder, info, closing, log_target,
                     [&](mode_t mode) { return ::chmod(folder.c_str(), mode); });
}

std::expected<void, TrustError> secure_own_file(const std::string& path, Closing closing, Links links,
                                                std::string_view log_target) {
  struct stat info {};
  const int looked = links == Links::Refuse ? ::lstat(path.c_str(), &info) : ::stat(path.c_str(), &info);
  if (looked != 0) {
    if (nothing_there(errno)) return {};
    return os_failure(path, path, errno);
  }
  if (S_ISLNK(info.st_mode)) return refused(Kind::Link, path, path, info);
  if (!trusted_owner(info.st_uid)) return refused(Kind::OtherOwner, path, path, info);
  // What is no regular file is left to the caller's reader to refuse.
  if (!S_ISREG(info.st_mode)) return {};
  const int flags = links == Links::Refuse ? AT_SYMLINK_NOFOLLOW : 0;
  return apply_rules(path, info, closing, log_target,
                     [&](mode_t mode) { return ::fchmodat(AT_FDCWD, path.c_str(), mode, flags); });
}

}  // namespace zyr::files
