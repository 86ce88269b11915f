#pragma once
// The little the SFTP handler reads of SSH key material itself: base64, the
// type and fingerprint of a public key, the key type of a private key file, and why RSA keys fail with a
// libssh2 that cannot sign with rsa-sha2 (1.10 and older; OpenSSH 8.8 and later refuse the SHA-1 "ssh-rsa"
// signatures those versions make).

#include <libssh2.h>

#include <optional>
#include <string>
#include <string_view>

namespace zyr::core::protocols::sftp {

// RFC 4648 base64 with padding, no white space; absent when `text` is not that.
std::optional<std::string> base64_decode(std::string_view text);

// The key type a public key blob (the SSH wire form, RFC 4253 section 6.6)
// starts with; absent when the blob does not start with a string.
std::optional<std::string_view> key_blob_type(std::string_view blob);

// "SHA256:" and the unpadded base64 of the blob's SHA-256: the fingerprint as
// ssh-keygen -l prints it.
std::string key_fingerprint(std::string_view blob);

// Whether the private key file at `path` holds an RSA key: a PEM "RSA PRIVATE
// KEY", an OpenSSH "openssh-key-v1" container whose first public key is
// "ssh-rsa", or else a `<path>.pub` beside it that starts with "ssh-rsa". Only
// a hint for an error text: a file that cannot be read counts as not RSA.
bool holds_rsa_key(const std::string& path);

// " (RSA keys need rsa-sha2 signatures, which this build's libssh2 {version}
// does not provide; use an ed25519 or ECDSA key)" when the library has no
// rsa-sha2 host-key algorithm, else empty: with rsa-sha2 an RSA key is no
// known cause of a failure.
std::string rsa_sha2_note(LIBSSH2_SESSION* session);

}  // namespace zyr::core::protocols::sftp
