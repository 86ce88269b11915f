#pragma once

#include <string>

namespace zyr::uuid {

// A random version-4 UUID (RFC 9562) from getrandom(2), in its hyphenated
// lower-case form of 36 characters.
std::string new_v4();

}  // namespace zyr::uuid
