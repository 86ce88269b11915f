#pragma once
// Registration: an agent without a stored identity announces itself to the
// dashboard once per start and receives its agent id and agent key.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::cli {

struct AgentIdentity {
  std::string agent_id;
  std::string agent_key;  // may be empty: the caller then runs unregistered
  bool operator==(const AgentIdentity&) const = default;
};

// The limit of the registration exchange, from name resolution to the body.
inline constexpr std::chrono::seconds kRegistrationTimeout{10};

// {"customerIdentifier": api_key, "hostname", "os": "linux", "version"}.
std::string registration_body(std::string_view api_key, std::string_view hostname, std::string_view version);

// Reads a 2xx answer's body: the id from data.agent.id, else agentId, else
// agent_id (the first that is a string); the key from data.apiKey (a string).
// Errors: "Failed to parse registration response: {}", "No agent_id in
// registration response", "No apiKey in registration response".
[[nodiscard]] std::expected<AgentIdentity, std::string> read_registration_response(std::string_view body);

// POST <dashboard_url>/api/agents/register (plain concatenation) with the
// registration body and no X-API-Key, one attempt within kRegistrationTimeout.
// Logs INFO "Registering agent at {}" first. Errors, besides those of
// read_registration_response: "Registration request failed: {}" (no answer)
// and "Registration failed: {} - {}" (status outside 200-299, as code and
// reason phrase, then the body text, empty when it cannot be read). Touches no
// configuration: the caller stores the identity.
[[nodiscard]] runtime::Task<std::expected<AgentIdentity, std::string>> register_agent(
    net::HttpClient client, std::string dashboard_url, std::string api_key, std::string app_version);

}  // namespace zyr::cli
