#pragma once
// A bound on how deeply a TOML text nests, checked before toml++ reads it:
// toml++ builds, walks and frees its tree recursively, so a key of tens of
// thousands of dotted parts, or inline tables nested with long dotted keys,
// overflow the stack.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace zyr::config {

// The most parts of one dotted key or table header, and the most levels that
// inline tables and arrays, counting the dotted parts of the keys inside them,
// may nest within one value.
inline constexpr std::size_t kMaxTomlNesting = 128;

// Refuses a key or table header of more than kMaxTomlNesting dotted parts with
// "dotted key of more than 128 parts at line L column C" (where the key
// starts), and a value nested deeper with "value nested more than 128 levels
// deep at line L column C" (at the bracket or key that goes past the bound).
// Lines and columns count as toml++ counts them. Dots inside strings and
// comments do not count; everything else that is wrong with the text is left
// to the parser.
[[nodiscard]] std::expected<void, std::string> check_toml_nesting(std::string_view text);

}  // namespace zyr::config
