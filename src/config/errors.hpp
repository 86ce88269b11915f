#pragma once
// The errors of loading, validating and saving the configuration. Each has
// display() (the user's text) and debug() (the diagnostic form of error reports).

#include <string>
#include <variant>
#include <vector>

namespace zyr::config {

struct ValidationError {
  enum class Kind {
    InvalidDashboardUrl,
    UnreachableDashboardUrl,  // carries `detail`
    InvalidApiKey,
    InvalidApiKeyFormat,
    InvalidBandwidthLimit,
    BandwidthLimitTooHigh,
    InvalidLogLevel,
  };
  Kind kind;
  std::string detail;  // only for UnreachableDashboardUrl

  std::string display() const;
  std::string debug() const;  // InvalidApiKey, UnreachableDashboardUrl("why")
  bool operator==(const ValidationError&) const = default;
};

enum class ValidationWarning {
  BandwidthLimitNotSet,
  LogLevelNotSet,
  DashboardUrlNotSet,
  ApiKeyFormatWarning,
};
std::string display(ValidationWarning warning);
std::string debug(ValidationWarning warning);  // the variant name

struct ValidationReport {
  std::vector<ValidationError> errors;
  std::vector<ValidationWarning> warnings;
  bool operator==(const ValidationReport&) const = default;
};

// The failure of load_config.
struct ConfigError {
  struct ReadError {
    std::string message;
  };
  struct ParseError {
    std::string message;
  };
  struct ValidationErrors {
    ValidationReport report;
  };
  std::variant<ReadError, ParseError, ValidationErrors> value;

  // "Failed to read config file: {}", "Failed to parse config file: {}",
  // "Configuration validation failed".
  std::string display() const;
  // ReadError("…"), ParseError("…"),
  // ValidationErrors { errors: [InvalidApiKey], warnings: [LogLevelNotSet] }.
  std::string debug() const;
};

// The failure of save_config.
struct ConfigSaveError {
  struct SerializeError {
    std::string message;
  };
  struct WriteError {
    std::string message;
  };
  std::variant<SerializeError, WriteError> value;

  // "Failed to serialize config: {}", "Failed to write config file: {}".
  std::string display() const;
  // SerializeError("…"), WriteError("…").
  std::string debug() const;
};

}  // namespace zyr::config
