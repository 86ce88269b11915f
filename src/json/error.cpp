/*
 * Formats an Error for display, adding the line and column when a position is known.
 */
#include "json/error.hpp"

#include <fmt/format.h>

namespace zyr::json {

std::string Error::display() const {
  if (!position_) return text_;
  return fmt::format("{} at line {} column {}", text_, position_->line, position_->column);
}

}  // namespace zyr::json
