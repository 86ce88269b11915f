#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace zyr::uuid {

// A random version-4 UUID (RFC 9562) from getrandom(2), in its hyphenated
// lower-case form of 36 characters.
std::string new_v4();

// How a UUID text may write the RFC 4122 URN prefix "urn:uuid:".
enum class UrnPrefix {
  LowerCase,  // only as "urn:uuid:"
  AnyCase,    // "URN:UUID:", "Urn:Uuid:" … as well
};

// Parses a UUID text: 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form of
// 36 characters, that form in braces, or that form behind the URN prefix
// (written as `urn_prefix` allows); digits in either case, nothing trimmed.
// Returns the UUID in its hyphenated lower-case form, or the reason the text is
// none: "invalid form: …", "invalid length: …", "invalid group structure: …"
// or "invalid character: …" with the place of the fault.
[[nodiscard]] std::expected<std::string, std::string> parse(std::string_view text, UrnPrefix urn_prefix);

}  // namespace zyr::uuid
