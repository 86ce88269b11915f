#pragma once
// Internal to the module: what a TLS context made with OpenSSL's default
// verify paths would trust now, told apart without building one. Building one
// parses the whole roots file (hundreds of certificates: tens of milliseconds
// and about a mebibyte of memory), while telling whether it changed costs one
// read of the file.

#include <optional>
#include <string>

namespace zyr::net::detail {

// The file and folders that SSL_CTX_set_default_verify_paths reads (named by
// SSL_CERT_FILE and SSL_CERT_DIR, OpenSSL's defaults when unset), with the
// SHA-256 of the file's content and the identity and change times of each
// folder. Two equal stamps mean the same roots. A file or folder that is not
// there (or cannot be opened) is stamped as such; absent when the file's
// content could not be read to its end.
std::optional<std::string> system_roots_stamp();

}  // namespace zyr::net::detail
