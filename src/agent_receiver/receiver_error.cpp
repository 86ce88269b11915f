/*
 * Out-of-line members of ReceiverError: the defaulted copy, move and destructor, the two Io
 * factories, and two text forms. display and debug both switch on kind(), which casts the variant
 * index to Kind. That works only while the Kind enumerators keep the order of the alternatives,
 * and it lets each case use std::get on the alternative that is known to be active. display gives
 * the plain text shown to peers and logs, and debug names the variant with its payload quoted.
 */
#include "agent_receiver/receiver_error.hpp"

#include <utility>

#include <fmt/format.h>

#include "util/os_error.hpp"
#include "util/text.hpp"

namespace zyr::agent_receiver {

// Not explicit, so a bare alternative converts where a ReceiverError is expected.
ReceiverError::ReceiverError(Value alternative) : value(std::move(alternative)) {}
ReceiverError::ReceiverError(const ReceiverError& other) = default;
ReceiverError::ReceiverError(ReceiverError&& other) noexcept = default;
ReceiverError& ReceiverError::operator=(const ReceiverError& other) = default;
ReceiverError& ReceiverError::operator=(ReceiverError&& other) noexcept = default;
ReceiverError::~ReceiverError() = default;

ReceiverError ReceiverError::io(int os_errno) {
  // The text is resolved now, so the error keeps no errno that later calls could change.
  return {Io{os_error_text(os_errno)}};
}

ReceiverError ReceiverError::io_message(std::string message) {
  // Used for failures without an errno, such as a stream that ends inside a frame.
  return {Io{std::move(message)}};
}

std::string ReceiverError::display() const {
  switch (kind()) {
    case Kind::Io:
      return fmt::format("I/O error: {}", std::get<Io>(value).message);
    case Kind::InvalidToken:
      return fmt::format("Invalid auth token: {}", std::get<InvalidToken>(value).reason);
    case Kind::TokenExpired:
      return "Token expired";
    case Kind::TokenNotFound:
      return fmt::format("Token not found: {}", std::get<TokenNotFound>(value).execution_id);
    case Kind::InvalidFrame:
      return fmt::format("Invalid frame: {}", std::get<InvalidFrame>(value).reason);
    case Kind::ConnectionTimeout:
      return "Connection timeout";
    case Kind::Json:
      // The nested JSON error supplies its own display text after the prefix.
      return fmt::format("Failed to parse JSON: {}", std::get<Json>(value).error.display());
    case Kind::BindFailed: {
      const auto& failed = std::get<BindFailed>(value);
      return fmt::format("Bind failed on port {}: {}", failed.port, failed.message);
    }
    case Kind::Disabled:
      return "Receiver disabled";
  }
  // Every Kind has a case above, so this return is reached only by a value outside the
  // enumerators.
  return {};
}

std::string ReceiverError::debug() const {
  switch (kind()) {
    case Kind::Io:
      // quote_debug wraps the text in quotes, so an empty message stays visible.
      return fmt::format("Io({})", text::quote_debug(std::get<Io>(value).message));
    case Kind::InvalidToken:
      return fmt::format("InvalidToken({})", text::quote_debug(std::get<InvalidToken>(value).reason));
    case Kind::TokenExpired:
      return "TokenExpired";
    case Kind::TokenNotFound:
      return fmt::format("TokenNotFound({})", text::quote_debug(std::get<TokenNotFound>(value).execution_id));
    case Kind::InvalidFrame:
      return fmt::format("InvalidFrame({})", text::quote_debug(std::get<InvalidFrame>(value).reason));
    case Kind::ConnectionTimeout:
      return "ConnectionTimeout";
    case Kind::Json:
      return fmt::format("Json({})", text::quote_debug(std::get<Json>(value).error.display()));
    case Kind::BindFailed: {
      const auto& failed = std::get<BindFailed>(value);
      // The doubled braces are fmt escapes for literal braces, giving BindFailed { port: 9091,
      // message: "…" }.
      return fmt::format("BindFailed {{ port: {}, message: {} }}", failed.port,
                         text::quote_debug(failed.message));
    }
    case Kind::Disabled:
      return "Disabled";
  }
  return {};
}

}  // namespace zyr::agent_receiver
