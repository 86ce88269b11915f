#include "support/conditions.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace zyr::testing {

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

namespace {

// The fields of /proc/<pid>/stat after the command name, which is in
// parentheses and may itself hold spaces or parentheses: "S ppid pgrp ...".
// Absent once the process is gone; empty when the line has no such fields.
std::optional<std::string> stat_after_name(const std::filesystem::path& stat_file) {
  std::ifstream stat(stat_file);
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= line.size()) return std::string();
  return line.substr(name_end + 2);
}

}  // namespace

bool process_is_gone(pid_t pid) {
  const auto fields = stat_after_name("/proc/" + std::to_string(pid) + "/stat");
  return !fields || (!fields->empty() && (*fields)[0] == 'Z');
}

bool process_group_is_gone(pid_t pgid) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::istringstream fields(stat_after_name(entry.path() / "stat").value_or(""));
    char state = 0;
    long parent = 0, group = 0;
    if (!(fields >> state >> parent >> group)) continue;
    if (group == pgid && state != 'Z') return false;
  }
  return true;
}

}  // namespace zyr::testing
