#pragma once
// Runs of the binary with the tests' fault library (tests/fault_shim)
// preloaded: a chosen file call on a watched path fails or waits, and every
// call on a watched path is traced; and what they may leave behind.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zyr::cli::testing {

// One call the library saw: "fsync", "rename", … and its path.
struct TracedCall {
  std::string name;
  std::string path;
  bool struck = false;  // a rule made it fail or wait
};

// The environment entries that preload the library: calls on paths starting
// with one of `watched` count and are traced to `trace`; `rules` are ZYR_FAULT
// rules ("fsync:2:EIO,tmpfile:*:EOPNOTSUPP"), `gate` the ZYR_FAULT_GATE of a
// PAUSE rule.
inline std::vector<std::string> fault_environment(const std::vector<std::string>& watched,
                                                  const std::string& rules,
                                                  const std::filesystem::path& trace,
                                                  const std::filesystem::path& gate = {}) {
  std::string paths;
  for (const auto& path : watched) paths += (paths.empty() ? "" : ":") + path;
  // The sanitizer runtime would insist on coming before the library.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asan_options = asan != nullptr ? std::string(asan) + ":" : std::string();
  asan_options += "verify_asan_link_order=0";
  std::vector<std::string> env = {std::string("LD_PRELOAD=") + ZYR_FAULT_SHIM, "ASAN_OPTIONS=" + asan_options,
                                  "ZYR_FAULT_PATHS=" + paths, "ZYR_FAULT=" + rules,
                                  "ZYR_FAULT_TRACE=" + trace.string()};
  if (!gate.empty()) env.push_back("ZYR_FAULT_GATE=" + gate.string());
  return env;
}

// `env` with each entry of `overrides` in place of the entry of the same name.
inline std::vector<std::string> with_entries(std::vector<std::string> env,
                                             const std::vector<std::string>& overrides) {
  for (const auto& entry : overrides) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(entry);
  }
  return env;
}

inline std::vector<TracedCall> read_trace(const std::filesystem::path& trace) {
  std::vector<TracedCall> calls;
  std::ifstream in(trace);
  std::string line;
  while (std::getline(in, line)) {
    TracedCall call;
    const auto space = line.find(' ');
    call.name = line.substr(0, space);
    call.path = space == std::string::npos ? std::string() : line.substr(space + 1);
    for (const std::string_view mark : {" FAILED", " PAUSED"}) {
      if (call.path.ends_with(mark)) {
        // erase, not resize: g++ 12 at -O1 takes resize for a growth of
        // size() - mark.size() bytes and reports a false -Wstringop-overflow
        // (one of those GCC tracks in meta-bug 88443).
        call.path.erase(call.path.size() - mark.size());
        call.struck = true;
      }
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

// N of the rule "name:N" that strikes the first call of `name` on `path`; 0 when
// there is none.
inline int nth_call(const std::vector<TracedCall>& calls, std::string_view name, std::string_view path) {
  int n = 0;
  for (const auto& call : calls) {
    if (call.name != name) continue;
    ++n;
    if (call.path == path) return n;
  }
  return 0;
}

// True when `folder` holds a named temporary file of a replacement.
inline bool has_temporary(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().find(".zyr-tmp-") != std::string::npos) return true;
  }
  return false;
}

}  // namespace zyr::cli::testing
