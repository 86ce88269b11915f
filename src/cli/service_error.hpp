#pragma once
// The error of every step of the service command: installing, removing and
// querying the agent's systemd unit.

#include <string>
#include <utility>

namespace zyr::cli {

struct ServiceError {
  enum class Kind {
    Io,                  // creating the folder, writing or removing the unit file
    CommandFailed,       // systemctl could not be started or failed
    InvalidPath,         // the executable, or the folder of a user unit
    PermissionDenied,    // a system-level change without root privileges
    InvalidDescription,  // a description the unit file cannot carry
  };
  Kind kind = Kind::Io;
  // For Io the operating system's text ("Permission denied (os error 13)"),
  // otherwise the message itself.
  std::string text;

  static ServiceError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static ServiceError command_failed(std::string text) { return {Kind::CommandFailed, std::move(text)}; }
  static ServiceError invalid_path(std::string text) { return {Kind::InvalidPath, std::move(text)}; }
  static ServiceError permission_denied(std::string text) {
    return {Kind::PermissionDenied, std::move(text)};
  }
  static ServiceError invalid_description(std::string text) {
    return {Kind::InvalidDescription, std::move(text)};
  }

  // "IO error: {}", "Command failed: {}", "Invalid path: {}",
  // "Permission denied: {}", "Invalid description: {}".
  std::string display() const;
  // The variant's name and the text in its quoted form: Io("…"),
  // CommandFailed("…"), InvalidPath("…"), PermissionDenied("…"),
  // InvalidDescription("…").
  std::string debug() const;
  bool operator==(const ServiceError&) const = default;
};

}  // namespace zyr::cli
