// libFuzzer entry for the dashboard's response envelope and the payloads the
// client reads from it: the input is a response body. A body that is not JSON
// must fail as such; a successful one is read as the client reads its
// payloads (the job list, the trigger list, a created object's id).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dashboard/api_bodies.hpp"
#include "json/reader.hpp"
#include "records/trigger_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto payload = zyr::dashboard::read_envelope(body);
  if (!payload) {
    const bool not_json = payload.error().kind == zyr::dashboard::EnvelopeFailure::Kind::NotJson;
    if (not_json == zyr::json::parse(body).has_value() || payload.error().text.empty()) __builtin_trap();
    return 0;
  }
  if (const zyr::json::Value* jobs = payload->find("jobs"); jobs != nullptr && jobs->as_array() != nullptr) {
    const auto read = zyr::dashboard::parse_server_jobs(*jobs->as_array());
    if (read.size() > jobs->as_array()->size()) __builtin_trap();
  }
  if (const zyr::json::Value* triggers = payload->find("triggers"); triggers != nullptr) {
    const auto read = zyr::records::trigger_configs_from_json(*triggers);
    if (!read && read.error().empty()) __builtin_trap();
  }
  for (const std::string_view object : {"job", "run", "agent"}) {
    [[maybe_unused]] const zyr::json::Value* id = zyr::dashboard::member_path(*payload, {object, "id"});
  }
  return 0;
}
