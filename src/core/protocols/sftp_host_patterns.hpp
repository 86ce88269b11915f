#pragma once
// Which known_hosts lines name a server, decided as OpenSSH decides it (sshd(8),
// "SSH_KNOWN_HOSTS FILE FORMAT"): the first field of a line is either one
// hashed name or a comma-separated list of patterns.

#include <string_view>

namespace zyr::core::protocols::sftp {

// `*` matches any run of characters (none included), `?` exactly one; any
// other character matches itself, ASCII letters without regard to case (host
// names are case-insensitive). Linear in the pattern times the text, whatever
// the stars.
bool wildcard_matches(std::string_view pattern, std::string_view text);

enum class HostMatch {
  None,     // no pattern names the server
  Matched,  // a pattern names it and no negated one does
  Negated,  // a negated pattern ("!pattern") names it: the line does not apply, whatever else matches
};

// How the host field of a line names `name` (as known_hosts_name forms it:
// "host" or "[host]:port"). A field that starts with '|' is one hashed name,
// "|1|<base64 salt>|<base64 HMAC-SHA1 of the name keyed with the salt>",
// compared whole, never as a pattern; a malformed one names nothing.
HostMatch match_host_field(std::string_view field, std::string_view name);

}  // namespace zyr::core::protocols::sftp
