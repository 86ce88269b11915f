#pragma once
// The release-information document that the update checks read, and where it
// is fetched from.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/error.hpp"

namespace zyr::dashboard {

// The object of release-info.json. Only `version` is used; the other members
// are read and kept, nothing more.
struct ReleaseInfo {
  std::string version;
  std::optional<std::string> download_url;
  std::optional<std::string> checksum_sha256;
  std::optional<std::string> release_notes;
  bool operator==(const ReleaseInfo&) const = default;
};

// Reads the whole text as a ReleaseInfo: the object form (unknown keys
// skipped; "missing field `version`"; a key seen twice is "duplicate field
// `{}`"; null or absent optional members read as absent) or the array form of
// exactly four values in the order of the members ("invalid length {},
// expected struct ReleaseInfo with 4 elements"). The error's display() carries
// the position " at line L column C"; only white space may follow the value.
[[nodiscard]] std::expected<ReleaseInfo, json::Error> release_info_from_json(std::string_view text);

// The build's release-information URL: the CMake setting ZYR_RELEASE_INFO_URL
// (an https URL whose last path segment is release-info.json).
extern const std::string_view kBuiltInReleaseInfoUrl;

// The variable that replaces the built-in URL for one run (a mirror, a test).
inline constexpr const char* kReleaseInfoUrlVariable = "ZYR_RELEASE_INFO_URL";

// The variable's value, used as it stands, when set and not empty; otherwise
// the built-in URL.
std::string release_info_url(const std::optional<std::string>& variable_value);

}  // namespace zyr::dashboard
