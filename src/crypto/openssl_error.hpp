#pragma once
// The one translation of OpenSSL's error queue into our texts, for every
// caller of OpenSSL (certificates, digests, the TLS set-up, the FTP stream).
// Apart from the handle owners so that it brings no OpenSSL header along.

#include <string>
#include <string_view>

namespace zyr::crypto {

// Every error queued on this thread, oldest first, as OpenSSL words each
// ("error:0480006C:PEM routines::no start line"), joined by "; "; the queue
// is left empty, so that no stale entry shows up in a later, unrelated
// message. `when_empty` when the queue held nothing.
std::string openssl_error(std::string_view when_empty = "unknown OpenSSL error");

}  // namespace zyr::crypto
