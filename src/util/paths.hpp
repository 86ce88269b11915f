#pragma once
// The per-user folders that the XDG base-directory convention defines.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zyr::paths {

// Reads one environment variable; absent when unset. Tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// The user's home folder: $HOME when set and non-empty, else the password
// database's entry for the real user id; absent when neither gives one.
std::optional<std::filesystem::path> home_dir(const EnvLookup& env = process_env);

// $XDG_CONFIG_HOME when it is an absolute path, else <home>/.config; absent when
// there is no home folder.
std::optional<std::filesystem::path> config_dir(const EnvLookup& env = process_env);

// $XDG_DATA_HOME when it is an absolute path, else <home>/.local/share; absent when
// there is no home folder.
std::optional<std::filesystem::path> data_local_dir(const EnvLookup& env = process_env);

// The login name of `uid` in the password database; absent when it has none.
std::optional<std::string> user_name(uid_t uid);

}  // namespace zyr::paths
