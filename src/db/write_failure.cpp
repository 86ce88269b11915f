/*
 * Formats a failed write for the user, using the flush wording only when the error is a failed
 * flush.
 */
#include "db/write_failure.hpp"

#include <fmt/format.h>

#include "util/os_error.hpp"

namespace zyr::db {

std::string write_failure_text(std::string_view failed, const Error& error, const UnflushedWrite& unflushed) {
  if (!error.is_failed_flush()) return fmt::format("{}: {}", failed, error.display());
  // A kept errno gives the operating system's text; without one, SQLite's own display stands in.
  const std::string cause = error.os_errno != 0 ? os_error_text(error.os_errno) : error.display();
  return fmt::format("{}: {} could not be flushed to disk ({}); {}", failed, unflushed.subject, cause,
                     unflushed.outcome);
}

}  // namespace zyr::db
