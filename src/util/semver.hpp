#pragma once
// Semantic Versioning 2.0.0 (semver.org): reading a version, writing its
// canonical text and ordering two versions.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zyr::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // the dot-separated identifiers after "-"; empty: none
  std::vector<std::string> build;        // the dot-separated identifiers after "+"; empty: none
  bool operator==(const Version&) const = default;
};

// Reads the whole of `text` as MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD] and
// nothing more: no leading "v", no white space, all three core numbers, no leading
// zero in a number or a numeric pre-release identifier (build identifiers may
// have them), identifiers of [0-9A-Za-z-] only and never empty. Each number
// must fit in 64 bits. The error names what was wrong and where, e.g.
// `unexpected character "v" while parsing major version number`.
[[nodiscard]] std::expected<Version, std::string> parse(std::string_view text);

// major.minor.patch, then "-" and the pre-release, then "+" and the build
// metadata, each only when present: parse(to_string(v)) == v.
std::string to_string(const Version& version);

// Precedence, the order in which releases follow one another: the core
// numbers numerically; a pre-release sorts before the same version without
// one; pre-release identifiers one by one, numeric ones numerically and before alphanumeric
// ones, alphanumeric ones in ASCII order, a shorter list first when all shared
// identifiers are equal. Build metadata plays no part.
std::weak_ordering compare_precedence(const Version& a, const Version& b);

// Precedence, and where it is equal the build metadata as the tie-breaker,
// identifier by identifier in the same manner (numeric identifiers by value,
// so "01" equals "1"); a version without build metadata sorts first.
std::weak_ordering compare(const Version& a, const Version& b);

}  // namespace zyr::semver
