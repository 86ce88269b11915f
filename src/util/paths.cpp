/*
 * Works out the user's home, configuration and data folders, and login names. Each folder lookup
 * tries environment variables first, through an EnvLookup that tests can replace, and falls back
 * to the password database entry for the real user id. Any step that finds nothing yields an
 * absent value rather than an error.
 */
#include "util/paths.hpp"

#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "util/nss_buffer.hpp"

namespace zyr::paths {
namespace {

// Calls `use` with the password database's entry for `uid`; absent when there
// is none or it cannot be read.
template <typename Use>
auto with_password_entry(uid_t uid, Use use) -> decltype(use(std::declval<const passwd&>())) {
  std::vector<char> buffer = nss::first_buffer(_SC_GETPW_R_SIZE_MAX);
  passwd entry{};
  passwd* found = nullptr;
  const int rc =
      nss::with_room(buffer, [&] { return ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found); });
  // A failed read and a missing entry both give absent. The entry's strings point into `buffer`,
  // so `use` must copy whatever it keeps before returning.
  if (rc != 0 || found == nullptr) return std::nullopt;
  return use(*found);
}

// The home folder of the real user id from the password database.
std::optional<std::filesystem::path> password_home() {
  return with_password_entry(::getuid(), [](const passwd& entry) -> std::optional<std::filesystem::path> {
    // An empty pw_dir counts as no home, not as an empty relative path.
    if (entry.pw_dir == nullptr || entry.pw_dir[0] == '\0') return std::nullopt;
    return std::filesystem::path{entry.pw_dir};
  });
}

// $<variable> when it is an absolute path, else <home>/<fallback>.
std::optional<std::filesystem::path> xdg_dir(const EnvLookup& env, const char* variable,
                                             const std::filesystem::path& fallback) {
  // A relative or empty value is ignored: XDG_CONFIG_HOME=cfg falls back to <home>/.config.
  if (const auto value = env(variable); value && std::filesystem::path{*value}.is_absolute()) {
    return std::filesystem::path{*value};
  }
  auto home = home_dir(env);
  if (!home) return std::nullopt;
  return *home / fallback;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  // The text is copied at once, because a later setenv may invalidate getenv's pointer.
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string{value};
}

std::optional<std::filesystem::path> home_dir(const EnvLookup& env) {
  // HOME="" falls through to the password database.
  if (auto home = env("HOME"); home && !home->empty()) return std::filesystem::path{*home};
  return password_home();
}

std::optional<std::filesystem::path> config_dir(const EnvLookup& env) {
  return xdg_dir(env, "XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> data_local_dir(const EnvLookup& env) {
  // With HOME=/home/u and no XDG_DATA_HOME, this gives /home/u/.local/share.
  return xdg_dir(env, "XDG_DATA_HOME", std::filesystem::path{".local"} / "share");
}

std::optional<std::string> user_name(uid_t uid) {
  return with_password_entry(uid, [](const passwd& entry) -> std::optional<std::string> {
    if (entry.pw_name == nullptr || entry.pw_name[0] == '\0') return std::nullopt;
    return std::string{entry.pw_name};
  });
}

}  // namespace zyr::paths
