#pragma once
// The real zyr-agent-cli binary run in a temporary home folder.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "process_runner.hpp"
#include "support/temp_dir.hpp"

namespace zyr::cli::testing {

class AgentBinary {
 public:
  AgentBinary() {
    std::filesystem::create_directories(home());
    env_ = {"HOME=" + home().string(), "PATH=/usr/local/bin:/usr/bin:/bin"};
    // The sanitizer settings of the test run apply to the binary too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env_.push_back(std::string(name) + "=" + value);
    }
  }

  std::filesystem::path home() const { return temp_ / "home"; }
  const zyr::testing::TempDir& temp() const { return temp_; }
  // Where the agent looks for its configuration by default.
  std::filesystem::path default_config() const { return home() / ".config" / "zyr-agent" / "config.toml"; }

  // Adds "NAME=value" to the environment of later runs.
  void set_env(const std::string& entry) { env_.push_back(entry); }

  ProcessResult run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {ZYR_AGENT_CLI_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, env_);
  }

 private:
  zyr::testing::TempDir temp_;
  std::vector<std::string> env_;
};

}  // namespace zyr::cli::testing
