/*
 * Maps each ServiceError kind to the prefix display() shows and the variant name debug() shows.
 */
#include "cli/service_error.hpp"

#include <string_view>

#include <fmt/format.h>

#include "util/text.hpp"

namespace zyr::cli {
namespace {

struct Names {
  std::string_view display_prefix;
  std::string_view variant;
};

Names names_of(ServiceError::Kind kind) {
  switch (kind) {
    case ServiceError::Kind::Io:
      return {"IO error", "Io"};
    case ServiceError::Kind::CommandFailed:
      return {"Command failed", "CommandFailed"};
    case ServiceError::Kind::InvalidPath:
      return {"Invalid path", "InvalidPath"};
    case ServiceError::Kind::PermissionDenied:
      return {"Permission denied", "PermissionDenied"};
    case ServiceError::Kind::InvalidDescription:
      return {"Invalid description", "InvalidDescription"};
  }
  // A Kind value outside the enumerators gets empty names: display() then gives ": {text}" and
  // debug() "(…)".
  return {};
}

}  // namespace

std::string ServiceError::display() const {
  return fmt::format("{}: {}", names_of(kind).display_prefix, text);
}

std::string ServiceError::debug() const {
  return fmt::format("{}({})", names_of(kind).variant, text::quote_debug(text));
}

}  // namespace zyr::cli
