#pragma once
// The error of the transfer records' state changes and of the queue's
// operations.

#include <string>
#include <system_error>
#include <variant>

namespace zyr::core {

// The records and the queue produce Protocol, NotFound, InvalidState, and Io
// for an allocation that failed (out_of_memory); the others exist for other
// users.
struct QueueError {
  struct Io {
    std::error_code code;
    bool operator==(const Io&) const = default;
  };
  struct Database {
    std::string message;
    bool operator==(const Database&) const = default;
  };
  struct Protocol {
    std::string message;
    bool operator==(const Protocol&) const = default;
  };
  struct NotFound {
    std::string id;
    bool operator==(const NotFound&) const = default;
  };
  struct InvalidState {
    std::string status;
    bool operator==(const InvalidState&) const = default;
  };
  struct ChecksumMismatch {
    std::string expected, actual;
    bool operator==(const ChecksumMismatch&) const = default;
  };
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  struct Compression {
    std::string message;
    bool operator==(const Compression&) const = default;
  };

  std::variant<Io, Database, Protocol, NotFound, InvalidState, ChecksumMismatch, Cancelled, Compression>
      value;

  // Memory ran out: Io with ENOMEM, "I/O error: Cannot allocate memory (os
  // error 12)".
  // Building it allocates nothing.
  static QueueError out_of_memory() noexcept {
    return {Io{std::make_error_code(std::errc::not_enough_memory)}};
  }

  // "I/O error: {}", "Database error: {}", "Protocol error: {}",
  // "Transfer not found: {}", "Invalid state for operation: current state is {}",
  // "Checksum mismatch: expected {}, got {}", "Transfer cancelled",
  // "Compression error: {}".
  std::string display() const;
  // The variant name with its fields: NotFound("…"), InvalidState("completed"),
  // ChecksumMismatch { expected: "…", actual: "…" }, Cancelled.
  std::string debug() const;

  bool operator==(const QueueError&) const = default;
};

}  // namespace zyr::core
