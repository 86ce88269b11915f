#pragma once
// ReceiverError: the one error type of the agent receiver, one display text
// per variant. Authentication rejections travel to the peer in the
// "AUTH_FAILED: {}" frame with this text; every other one only ends the
// connection (or, for the listener's own errors, the receiver task).

#include <cstdint>
#include <string>
#include <variant>

#include "json/error.hpp"

namespace zyr::agent_receiver {

struct ReceiverError {
  // A failed read, write or file step: the operating system's text, or why a
  // stream ended early.
  struct Io {
    std::string message;
    bool operator==(const Io&) const = default;
  };
  struct InvalidToken {
    std::string reason;
    bool operator==(const InvalidToken&) const = default;
  };
  struct TokenExpired {
    bool operator==(const TokenExpired&) const = default;
  };
  struct TokenNotFound {
    std::string execution_id;
    bool operator==(const TokenNotFound&) const = default;
  };
  struct InvalidFrame {
    std::string reason;
    bool operator==(const InvalidFrame&) const = default;
  };
  struct ConnectionTimeout {
    bool operator==(const ConnectionTimeout&) const = default;
  };
  struct Json {
    json::Error error;
    bool operator==(const Json&) const = default;
  };
  struct BindFailed {
    std::uint16_t port = 0;
    std::string message;
    bool operator==(const BindFailed&) const = default;
  };
  struct Disabled {
    bool operator==(const Disabled&) const = default;
  };

  // Same order as the alternatives of `value`.
  enum class Kind {
    Io,
    InvalidToken,
    TokenExpired,
    TokenNotFound,
    InvalidFrame,
    ConnectionTimeout,
    Json,
    BindFailed,
    Disabled
  };

  using Value = std::variant<Io, InvalidToken, TokenExpired, TokenNotFound, InvalidFrame, ConnectionTimeout,
                             Json, BindFailed, Disabled>;
  Value value;

  // From one alternative: ReceiverError{ReceiverError::InvalidFrame{"..."}}.
  ReceiverError(Value alternative);
  // Copies and moves are compiled in receiver_error.cpp: inlined at -O3 into
  // every std::expected that carries the error, they make g++ 12 take the
  // variant's inactive alternatives for uninitialised (-Wmaybe-uninitialized
  // on std::variant and std::optional storage, GCC bug 80635).
  ReceiverError(const ReceiverError& other);
  ReceiverError(ReceiverError&& other) noexcept;
  ReceiverError& operator=(const ReceiverError& other);
  ReceiverError& operator=(ReceiverError&& other) noexcept;
  ~ReceiverError();

  // Io with the operating system's text of `os_errno`.
  static ReceiverError io(int os_errno);
  // Io with a text of its own, for a failure that has no errno.
  static ReceiverError io_message(std::string message);

  Kind kind() const { return static_cast<Kind>(value.index()); }

  // "I/O error: {}", "Invalid auth token: {}", "Token expired", "Token not
  // found: {}", "Invalid frame: {}", "Connection timeout", "Failed to parse
  // JSON: {}", "Bind failed on port {}: {}", "Receiver disabled".
  std::string display() const;
  // The variant and its payload: TokenNotFound("e1"), BindFailed { port: 9091,
  // message: "…" }.
  std::string debug() const;

  bool operator==(const ReceiverError&) const = default;
};

}  // namespace zyr::agent_receiver
