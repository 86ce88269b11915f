#include "core/protocols/sftp_host_patterns.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <string>

#include "core/protocols/sftp_keys.hpp"

namespace zyr::core::protocols::sftp {
namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// OpenSSH hashes the name as the client spells it after lowering it.
bool hashed_name_matches(std::string_view field, std::string_view name) {
  constexpr std::string_view kMagic = "|1|";
  if (!field.starts_with(kMagic)) return false;
  field.remove_prefix(kMagic.size());
  const auto bar = field.find('|');
  if (bar == std::string_view::npos) return false;
  const auto salt = base64_decode(field.substr(0, bar));
  const auto hash = base64_decode(field.substr(bar + 1));
  if (!salt || !hash) return false;
  const std::string message = lowered(name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (::HMAC(::EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
             &digest_length) == nullptr) {
    return false;
  }
  return std::string_view(reinterpret_cast<const char*>(digest), digest_length) == *hash;
}

}  // namespace

bool wildcard_matches(std::string_view pattern, std::string_view text) {
  // Greedy with one step back to the last star: a later star supersedes an
  // earlier one, so no position is ever retried for two stars.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

HostMatch match_host_field(std::string_view field, std::string_view name) {
  if (field.starts_with('|')) return hashed_name_matches(field, name) ? HostMatch::Matched : HostMatch::None;
  HostMatch outcome = HostMatch::None;
  while (true) {
    const auto comma = std::min(field.find(','), field.size());
    std::string_view pattern = field.substr(0, comma);
    const bool negated = pattern.starts_with('!');
    if (negated) pattern.remove_prefix(1);
    if (wildcard_matches(pattern, name)) {
      if (negated) return HostMatch::Negated;
      outcome = HostMatch::Matched;
    }
    if (comma == field.size()) return outcome;
    field.remove_prefix(comma + 1);
  }
}

}  // namespace zyr::core::protocols::sftp
