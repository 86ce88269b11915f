#pragma once
// JobHooks: the three optional shell commands of one stored job, and their JSON
// text as kept in the `hooks` column of the jobs table.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/error.hpp"

namespace zyr::records {

// Texts are kept exactly as set: no trimming, no emptiness check, no length limit.
struct JobHooks {
  std::optional<std::string> pre_transfer, post_transfer, on_failure;
  bool operator==(const JobHooks&) const = default;
};

// Compact JSON object with the keys "pre_transfer", "post_transfer" and
// "on_failure" in that order, each a string or null. Cannot fail.
std::string write_job_hooks_json(const JobHooks& hooks);

// Reads the object form (every key optional, unknown keys skipped, a repeated
// known key is "duplicate field `{}`") or the array form (exactly three
// elements, each null or a string). The error's display() carries the
// position " at line L column C". Whitespace may follow the value, nothing else.
[[nodiscard]] std::expected<JobHooks, json::Error> job_hooks_from_json(std::string_view text);

}  // namespace zyr::records
