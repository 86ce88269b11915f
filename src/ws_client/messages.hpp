#pragma once
// The records of the job channel: the message carried by one WebSocket text
// frame, and the job that an assignment names, fetched over HTTPS. Read only.
//
// `WsServerMessage` is adjacently tagged: the tag under "type" ("job:assigned"
// or "connection:ack", compared byte for byte), the content under "data";
// the two-element array [tag, content] is read too. Error texts are the JSON
// module's common wording ("missing field `data`", "unknown variant `x`,
// expected `job:assigned` or `connection:ack`", ...).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/error.hpp"
#include "json/value.hpp"

namespace zyr::ws_client {

struct JobAssignedData {
  std::string job_id;  // `jobId`, required
  bool operator==(const JobAssignedData&) const = default;
};

struct ConnectionAckData {
  std::string agent_id;  // `agentId`, required
  bool operator==(const ConnectionAckData&) const = default;
};

struct WsServerMessage {
  std::variant<JobAssignedData, ConnectionAckData> value;
  bool operator==(const WsServerMessage&) const = default;
};

// Members in declaration order, which is also the order of the array form
// and the order in which missing required fields are looked for.
struct RemoteJobDetails {
  std::string id;
  std::string name;
  std::string source;
  std::string destination;
  std::string protocol;
  bool one_shot = false;  // `oneShot`: false when absent, null is an error
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> private_key_path;  // `privateKeyPath`
  std::optional<std::string> compression;
  std::optional<std::uint32_t> max_retries;       // `maxRetries`
  std::optional<std::uint64_t> retry_backoff_ms;  // `retryBackoffMs`
  bool operator==(const RemoteJobDetails&) const = default;
};

// The whole text of one frame as a message; only whitespace may follow it.
// Errors carry the place where reading stopped (Error::display() gives
// "{text} at line {} column {}"). Pure.
[[nodiscard]] std::expected<WsServerMessage, json::Error> ws_server_message_from_text(std::string_view text);

// A parsed value as a job: an object by key (members visited in ascending
// byte order of their keys, the last of duplicates kept), an array by
// position (14 elements; where the array ends at `oneShot` it takes false,
// the later positions are still required).
// Errors carry no place. Pure.
[[nodiscard]] std::expected<RemoteJobDetails, json::Error> remote_job_details_from_json(json::Value value);

}  // namespace zyr::ws_client
