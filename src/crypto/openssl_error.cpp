/*
 * Drains this thread's OpenSSL error queue into one text, each code worded by ERR_error_string_n
 * into a 256-byte buffer, which cuts longer wordings short.
 */
#include "crypto/openssl_error.hpp"

#include <array>

#include <openssl/err.h>

namespace zyr::crypto {

std::string openssl_error(std::string_view when_empty) {
  std::string text;
  while (const unsigned long code = ::ERR_get_error()) {
    std::array<char, 256> line{};
    ::ERR_error_string_n(code, line.data(), line.size());
    if (!text.empty()) text += "; ";
    text += line.data();
  }
  return text.empty() ? std::string(when_empty) : text;
}

}  // namespace zyr::crypto
