#include "core/protocols/sftp_keys.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "util/file_io.hpp"

namespace zyr::core::protocols::sftp {
namespace {

// The SSH wire form's "uint32" and "string" (RFC 4251 section 5), bounded by
// the bytes at hand.
class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : rest_(bytes) {}

  std::optional<std::uint32_t> u32() {
    if (rest_.size() < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(rest_[i]);
    rest_.remove_prefix(4);
    return value;
  }

  std::optional<std::string_view> string() {
    const auto length = u32();
    if (!length || *length > rest_.size()) return std::nullopt;
    const std::string_view value = rest_.substr(0, *length);
    rest_.remove_prefix(*length);
    return value;
  }

  bool skip_prefix(std::string_view prefix) {
    if (!rest_.starts_with(prefix)) return false;
    rest_.remove_prefix(prefix.size());
    return true;
  }

 private:
  std::string_view rest_;
};

// The key type of the first public key in an "openssh-key-v1" container (the
// public keys are in clear even when the private ones are encrypted).
std::optional<std::string> openssh_key_type(std::string_view file) {
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
  const auto begin = file.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  const auto end = file.find(kEnd, begin);
  if (end == std::string_view::npos) return std::nullopt;
  std::string body;
  for (const char c : file.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
  }
  const auto bytes = base64_decode(body);
  if (!bytes) return std::nullopt;
  WireReader reader(*bytes);
  using namespace std::string_view_literals;
  if (!reader.skip_prefix("openssh-key-v1\0"sv)) return std::nullopt;
  // Cipher name, KDF name, KDF options, number of keys.
  if (!reader.string() || !reader.string() || !reader.string() || !reader.u32()) return std::nullopt;
  const auto public_key = reader.string();
  if (!public_key) return std::nullopt;
  const auto type = WireReader(*public_key).string();
  if (!type) return std::nullopt;
  return std::string(*type);
}

// RFC 4648 base64 without padding: the form OpenSSH prints fingerprints in.
std::string base64_unpadded(std::span<const unsigned char> bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const unsigned v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace

std::optional<std::string_view> key_blob_type(std::string_view blob) {
  return WireReader(blob).string();
}

std::string key_fingerprint(std::string_view blob) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (::EVP_Digest(blob.data(), blob.size(), digest, &length, ::EVP_sha256(), nullptr) != 1)
    return "SHA256:?";
  return "SHA256:" + base64_unpadded({digest, length});
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string bytes(text.size() / 4 * 3, '\0');
  const int length =
      ::EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as decoded zero bytes.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

bool holds_rsa_key(const std::string& path) {
  if (const auto key = files::read_file(path, files::kOperatorFileMaxBytes)) {
    if (key->find("-----BEGIN RSA PRIVATE KEY-----") != std::string::npos) return true;
    if (openssh_key_type(*key) == "ssh-rsa") return true;
  }
  const auto public_key = files::read_file(path + ".pub", files::kOperatorFileMaxBytes);
  return public_key && public_key->starts_with("ssh-rsa ");
}

std::string rsa_sha2_note(LIBSSH2_SESSION* session) {
  const char** supported = nullptr;
  const int count = libssh2_session_supported_algs(session, LIBSSH2_METHOD_HOSTKEY, &supported);
  bool rsa_sha2 = false;
  for (int i = 0; i < count && supported != nullptr; ++i) {
    rsa_sha2 = rsa_sha2 || std::string_view(supported[i]) == "rsa-sha2-256";
  }
  if (supported != nullptr) libssh2_free(session, static_cast<void*>(supported));
  if (rsa_sha2) return {};
  return fmt::format(
      " (RSA keys need rsa-sha2 signatures, which this build's libssh2 {} does not provide; use an ed25519 "
      "or "
      "ECDSA key)",
      libssh2_version(0));
}

}  // namespace zyr::core::protocols::sftp
