#pragma once
// The error value of a command handler and the outcome of a handler.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zyr::cli {

// The command line's own error form, made only at the cli edge from one of the
// other forms: it holds only what the top-level report prints after "Error: "
// (a message error's text in its quoted debug form, a verbatim text as it
// stands, or a typed error's debug() form: ValidationErrors { errors:
// [InvalidApiKey], warnings: [] }) and the exit status.
class CommandError {
 public:
  // A plain message such as "Transfer not found"; reported quoted and escaped.
  static CommandError message(std::string_view text);

  // A message reported as it stands, neither quoted nor escaped: for the
  // few fixed lines whose form users know ("No API key configured. ...").
  static CommandError verbatim(std::string_view text);

  // A message error of a command that a signal ended: reported like `message`,
  // with exit status 128 + `signal_number`, as a shell reports such an end.
  static CommandError interrupted(std::string_view text, int signal_number);

  // A command that did its work although a signal came meanwhile: nothing is
  // reported, the exit status is 128 + `signal_number`.
  static CommandError signalled(int signal_number);

  // Any typed error with a debug() form (ConfigError, ConfigSaveError, ...).
  template <typename TypedError>
  static CommandError typed(const TypedError& error) {
    return CommandError(error.debug());
  }

  // The text after "Error: "; empty for `signalled`: nothing to report.
  const std::string& display() const { return text_; }
  // The process's exit status: 1, or 128 + the signal of an interrupted command.
  int exit_status() const { return exit_status_; }
  bool operator==(const CommandError&) const = default;

 private:
  explicit CommandError(std::string text, int exit_status = 1)
      : text_(std::move(text)), exit_status_(exit_status) {}
  std::string text_;
  int exit_status_;
};

using CommandResult = std::expected<void, CommandError>;

}  // namespace zyr::cli
