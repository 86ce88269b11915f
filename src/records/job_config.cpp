/*
 * Reads a JobConfig out of a JSON value by walking a table of field descriptors: each entry ties a
 * member to its camelCase key and its presence rule, and json::struct_from_value applies the table
 * to either the object form, matched by key, or the array form, matched by position in table
 * order. Whatever cause struct_from_value reports is dropped, and the caller only sees whether a
 * record came out.
 */
#include "records/job_config.hpp"

#include "json/struct_reader.hpp"

namespace zyr::records {
namespace {

using json::Presence;

// Entry order is the array form's element order and must follow the member order of JobConfig: the
// 7 Required entries come first and the 12 Optional ones after, which is why an array may hold 7
// to 19 elements.
constexpr json::Field<JobConfig> kFields[] = {
    json::field<&JobConfig::id>("id", Presence::Required),
    json::field<&JobConfig::name>("name", Presence::Required),
    json::field<&JobConfig::schedule>("schedule", Presence::Required),
    json::field<&JobConfig::source>("source", Presence::Required),
    json::field<&JobConfig::destination>("destination", Presence::Required),
    json::field<&JobConfig::protocol>("protocol", Presence::Required),
    json::field<&JobConfig::enabled>("enabled", Presence::Required),
    json::field<&JobConfig::one_shot>("oneShot", Presence::Optional),
    json::field<&JobConfig::host>("host", Presence::Optional),
    json::field<&JobConfig::port>("port", Presence::Optional),
    json::field<&JobConfig::username>("username", Presence::Optional),
    json::field<&JobConfig::password>("password", Presence::Optional),
    json::field<&JobConfig::private_key_path>("privateKeyPath", Presence::Optional),
    json::field<&JobConfig::compress>("compress", Presence::Optional),
    json::field<&JobConfig::compression>("compression", Presence::Optional),
    json::field<&JobConfig::compression_level>("compressionLevel", Presence::Optional),
    json::field<&JobConfig::max_retries>("maxRetries", Presence::Optional),
    json::field<&JobConfig::retry_backoff_ms>("retryBackoffMs", Presence::Optional),
    json::field<&JobConfig::hooks>("hooks", Presence::Optional),
};
constexpr json::StructTable<JobConfig> kTable{"JobConfig", kFields};

}  // namespace

// This is the member initializer of JobConfig::compression, so a value with no `compression` key
// keeps "none".
std::string default_compression() {
  return "none";
}

std::optional<JobConfig> job_config_from_json(const json::Value& value) {
  auto record = json::struct_from_value(value, kTable);
  // The reader's error is discarded here on purpose: callers get only nullopt.
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace zyr::records
