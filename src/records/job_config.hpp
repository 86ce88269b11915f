#pragma once
// JobConfig: one transfer job as the dashboard lists it for this agent. Read
// only, from a JSON value, by key (camelCase keys) or by position.

#include <cstdint>
#include <optional>
#include <string>

#include "json/value.hpp"

namespace zyr::records {

// The compression name of a job whose `compression` key is absent: "none".
std::string default_compression();

// Members in key-table order, which is also the order of the array form.
struct JobConfig {
  std::string id;           // required
  std::string name;         // required
  std::string schedule;     // required, a cron expression
  std::string source;       // required
  std::string destination;  // required
  std::string protocol;     // required
  bool enabled = false;     // required
  bool one_shot = false;    // `oneShot`, false when absent
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> private_key_path;  // `privateKeyPath`
  std::optional<std::string> compress;          // a separate member from `compression`
  std::string compression = default_compression();
  std::optional<std::uint32_t> compression_level;  // `compressionLevel`
  std::optional<std::uint32_t> max_retries;        // `maxRetries`
  std::optional<std::uint64_t> retry_backoff_ms;   // `retryBackoffMs`
  std::optional<json::Value> hooks;                // any non-null value, held whole
  bool operator==(const JobConfig&) const = default;
};

// The record when `value` forms one, nothing otherwise (the cause is dropped:
// the server sync passes over such an element silently). Object form: the
// seven required keys must be present; unknown keys are ignored; a repeated
// key counts once, with its last value. Array form: 7 to 19 elements. Texts
// are kept exactly; integers must be written without fraction or exponent
// and lie in the member's range; null is absent for optional members and a
// failure for the others. `value` is only read.
std::optional<JobConfig> job_config_from_json(const json::Value& value);

}  // namespace zyr::records
