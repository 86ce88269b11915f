// libFuzzer entry for a job's exclusion patterns, which the dashboard sends,
// matched against the paths a transfer meets. The input's lines are the
// entries, except the last, which is the path. Any entry must compile as a
// pattern or fail with a reason and a position inside it; the matcher built
// from all of them must keep no more rules than entries and count what it
// excluded.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/exclusions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries;
  for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
    entries.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  const std::string_view path = text;

  for (const auto& entry : entries) {
    const auto pattern = zyr::core::GlobPattern::compile(entry);
    if (!pattern) {
      if (pattern.error().position >= entry.size() || pattern.error().reason.empty()) __builtin_trap();
      continue;
    }
    [[maybe_unused]] const bool matched = pattern->matches(path);
  }

  auto matcher = zyr::core::parse_exclusion_patterns(entries);
  if (matcher.rules.size() > entries.size()) __builtin_trap();
  const bool excluded = zyr::core::is_excluded(matcher, path);
  if (matcher.excluded_count != (excluded ? 1u : 0u)) __builtin_trap();
  return 0;
}
