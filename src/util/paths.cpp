#include "util/paths.hpp"

#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace zyr::paths {
namespace {

// The home folder of the real user id from the password database.
std::optional<std::filesystem::path> password_home() {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  // The suggested size is only a hint: grow on ERANGE up to a sane bound.
  constexpr std::size_t kMaxBuffer = 1 << 20;
  while (true) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == EINTR) continue;
    if (rc == ERANGE && buffer.size() < kMaxBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
      return std::nullopt;
    return std::filesystem::path{found->pw_dir};
  }
}

// $<variable> when it is an absolute path, else <home>/<fallback>.
std::optional<std::filesystem::path> xdg_dir(const EnvLookup& env, const char* variable,
                                             const std::filesystem::path& fallback) {
  if (const auto value = env(variable); value && std::filesystem::path{*value}.is_absolute()) {
    return std::filesystem::path{*value};
  }
  auto home = home_dir(env);
  if (!home) return std::nullopt;
  return *home / fallback;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string{value};
}

std::optional<std::filesystem::path> home_dir(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return std::filesystem::path{*home};
  return password_home();
}

std::optional<std::filesystem::path> config_dir(const EnvLookup& env) {
  return xdg_dir(env, "XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> data_local_dir(const EnvLookup& env) {
  return xdg_dir(env, "XDG_DATA_HOME", std::filesystem::path{".local"} / "share");
}

}  // namespace zyr::paths
