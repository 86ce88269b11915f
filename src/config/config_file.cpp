#include "config/config_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "config/replace_file.hpp"
#include "config/validate.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace zyr::config {
namespace {

// The whole file, or the operating system's message. Reading a directory
// fails in read(2) with EISDIR.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::string content;
  char buffer[8192];
  int error = 0;
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (got == 0) break;
    try {
      content.append(buffer, static_cast<std::size_t>(got));
    } catch (const std::bad_alloc&) {
      error = ENOMEM;
      break;
    }
  }
  ::close(fd);
  if (error != 0) return std::unexpected(os_error_text(error));
  return content;
}

}  // namespace

std::filesystem::path resolve_config_path(const std::optional<std::filesystem::path>& explicit_path,
                                          const paths::EnvLookup& env) {
  if (explicit_path) return *explicit_path;
  const std::filesystem::path base = paths::config_dir(env).value_or(std::filesystem::path{"."});
  return base / "zyr-agent" / "config.toml";
}

std::expected<AgentConfig, ConfigError> load_config(const std::filesystem::path& path) {
  try {
    struct stat metadata {};
    if (::stat(path.c_str(), &metadata) != 0) return default_agent_config();
    auto text = read_whole_file(path);
    if (!text) return std::unexpected(ConfigError{ConfigError::ReadError{std::move(text.error())}});
    if (!text::is_valid_utf8(*text)) {
      return std::unexpected(ConfigError{ConfigError::ReadError{"stream did not contain valid UTF-8"}});
    }
    auto config = agent_config_from_toml(*text);
    if (!config) return std::unexpected(ConfigError{ConfigError::ParseError{std::move(config.error())}});
    ValidationReport report = validate_config(*config);
    if (!report.errors.empty()) {
      return std::unexpected(ConfigError{ConfigError::ValidationErrors{std::move(report)}});
    }
    return std::move(*config);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ConfigError{ConfigError::ReadError{os_error_text(ENOMEM)}});
  }
}

std::expected<void, ConfigSaveError> save_config(const AgentConfig& config,
                                                 const std::filesystem::path& path) {
  try {
    auto text = agent_config_to_toml(config);
    if (!text)
      return std::unexpected(ConfigSaveError{ConfigSaveError::SerializeError{std::move(text.error())}});
    auto replaced = replace_file(path, *text);
    if (!replaced)
      return std::unexpected(ConfigSaveError{ConfigSaveError::WriteError{std::move(replaced.error())}});
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(ConfigSaveError{ConfigSaveError::WriteError{os_error_text(ENOMEM)}});
  }
}

}  // namespace zyr::config
