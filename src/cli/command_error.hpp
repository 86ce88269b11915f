#pragma once
// The error value of a command handler and the outcome of a handler.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zyr::cli {

// Holds only what the top-level report prints after "Error: ": a message
// error's text in its quoted debug form, or a typed error's debug() form
// (ValidationErrors { errors: [InvalidApiKey], warnings: [] }).
class CommandError {
 public:
  // A plain message such as "Transfer not found"; reported quoted and escaped.
  static CommandError message(std::string_view text);

  // Any typed error with a debug() form (ConfigError, ConfigSaveError, ...).
  template <typename TypedError>
  static CommandError typed(const TypedError& error) {
    return CommandError(error.debug());
  }

  const std::string& diagnostic() const { return diagnostic_; }
  bool operator==(const CommandError&) const = default;

 private:
  explicit CommandError(std::string diagnostic) : diagnostic_(std::move(diagnostic)) {}
  std::string diagnostic_;
};

using CommandResult = std::expected<void, CommandError>;

}  // namespace zyr::cli
