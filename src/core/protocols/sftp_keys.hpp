#pragma once
// The little the SFTP handler reads of SSH key material itself.

#include <optional>
#include <string>
#include <string_view>

namespace zyr::core::protocols::sftp {

// RFC 4648 base64 with padding, no white space; absent when `text` is not that.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace zyr::core::protocols::sftp
