#pragma once

#include <string>

#include "cli/console.hpp"

namespace zyr::cli::testing {

// A Console that keeps what is written to each stream.
struct CapturedConsole {
  std::string out;
  std::string err;
  Console console{[this](std::string_view text) { out += text; },
                  [this](std::string_view text) { err += text; }};

  CapturedConsole() = default;
  CapturedConsole(const CapturedConsole&) = delete;
  CapturedConsole& operator=(const CapturedConsole&) = delete;
};

}  // namespace zyr::cli::testing
