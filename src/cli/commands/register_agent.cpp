/*
 * Registers the agent with the dashboard. It builds a JSON registration body and posts it to the
 * register endpoint with the registration timeout, then reads the agent id and API key from the
 * reply. A failed request, a non-success status, an unreadable body, unparsable JSON or a reply
 * missing either field each becomes a message error.
 */
#include "cli/commands/register_agent.hpp"

#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "cli/log_target.hpp"
#include "dashboard/api_bodies.hpp"
#include "dashboard/heartbeat.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace zyr::cli {
namespace {

// Gives null when member_path finds nothing at the path; otherwise the pointer is whatever
// as_string returns for the value found.
const std::string* string_at(const json::Value& document, std::initializer_list<std::string_view> path) {
  const json::Value* value = dashboard::member_path(document, path);
  return value != nullptr ? value->as_string() : nullptr;
}

}  // namespace

std::string registration_body(std::string_view api_key, std::string_view hostname, std::string_view version) {
  json::Writer writer;
  writer.begin_object();
  // The API key given at registration is sent as customerIdentifier, and os is always linux.
  writer.key("customerIdentifier").string(api_key);
  writer.key("hostname").string(hostname);
  writer.key("os").string("linux");
  writer.key("version").string(version);
  writer.end_object();
  return std::move(writer).take();
}

std::expected<AgentIdentity, std::string> read_registration_response(std::string_view body) {
  auto document = json::parse(body);
  if (!document) {
    return std::unexpected(
        fmt::format("Failed to parse registration response: {}", document.error().display()));
  }
  // The id is looked for in three places in this order: data.agent.id, then agentId, then
  // agent_id, and the first string found wins; the key has only one place, data.apiKey.
  const std::string* id = string_at(*document, {"data", "agent", "id"});
  if (id == nullptr) id = string_at(*document, {"agentId"});
  if (id == nullptr) id = string_at(*document, {"agent_id"});
  if (id == nullptr) return std::unexpected(std::string("No agent_id in registration response"));
  const std::string* key = string_at(*document, {"data", "apiKey"});
  if (key == nullptr) return std::unexpected(std::string("No apiKey in registration response"));
  return AgentIdentity{*id, *key};
}

runtime::Task<std::expected<AgentIdentity, std::string>> register_agent(net::HttpClient client,
                                                                        std::string dashboard_url,
                                                                        std::string api_key,
                                                                        std::string app_version) {
  net::HttpRequest request;
  request.method = net::HttpMethod::Post;
  request.url = dashboard_url + "/api/agents/register";
  net::set_json_body(request, registration_body(api_key, dashboard::local_host_name(), app_version));
  request.timeout = kRegistrationTimeout;

  log::info(kCliLogTarget, "Registering agent at {}", request.url);
  auto response = co_await client.send(std::move(request));
  if (!response) {
    co_return std::unexpected(fmt::format("Registration request failed: {}", response.error().display()));
  }
  // The body is read before the status is checked, so a failure message can include the server's
  // text.
  auto body = co_await response->read_body();
  if (!response->is_success()) {
    // A body that cannot be read counts as empty; a charset other than UTF-8
    // is read as UTF-8 with invalid bytes replaced.
    const std::string text = body ? text::decode_utf8_lossy(*body) : std::string();
    co_return std::unexpected(
        fmt::format("Registration failed: {} - {}", net::status_text(response->status()), text));
  }
  // A success status whose body cannot be read is reported as a failure to parse the registration
  // response.
  if (!body) {
    co_return std::unexpected(
        fmt::format("Failed to parse registration response: {}", body.error().display()));
  }
  co_return read_registration_response(*body);
}

}  // namespace zyr::cli
