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

  // Sets "NAME=value" in the environment of later runs, replacing an earlier
  // value of NAME.
  void set_env(const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env_, [&](const std::string& e) { return e.starts_with(name); });
    env_.push_back(entry);
  }
  const std::vector<std::string>& env() const { return env_; }

  ProcessResult run(const std::vector<std::string>& args) const { return run_under({}, args); }

  // Runs the binary through `wrapper` (a program with its arguments, such as
  // strace), which is given the binary's path and `args` after its own.
  ProcessResult run_under(const std::vector<std::string>& wrapper,
                          const std::vector<std::string>& args) const {
    std::vector<std::string> argv = wrapper;
    argv.push_back(ZYR_AGENT_CLI_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, env_);
  }

 private:
  zyr::testing::TempDir temp_;
  std::vector<std::string> env_;
};

}  // namespace zyr::cli::testing
