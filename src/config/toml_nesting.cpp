#include "config/toml_nesting.hpp"

#include <vector>

#include <fmt/format.h>

namespace zyr::config {
namespace {

struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};

// Walks the text byte by byte, keeping toml++'s place: columns count code
// points, and a leading byte-order mark is not counted.
class Cursor final {
 public:
  explicit Cursor(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
  }

  bool done() const { return at_ >= text_.size(); }
  char peek() const { return done() ? '\0' : text_[at_]; }
  bool looking_at(std::string_view what) const { return text_.substr(at_).starts_with(what); }
  Position position() const { return here_; }

  void advance(std::size_t count = 1) {
    for (; count > 0 && !done(); --count) {
      const auto byte = static_cast<unsigned char>(text_[at_++]);
      if (byte == '\n') {
        ++here_.line;
        here_.column = 1;
      } else if ((byte & 0xC0) != 0x80) {
        ++here_.column;
      }
    }
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  Position here_;
};

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Skips the string that starts at the cursor: basic or literal, on one line or
// several. An unterminated one-line string ends at the line's end.
void skip_string(Cursor& cursor) {
  const char quote = cursor.peek();
  const bool escapes = quote == '"';
  const std::string_view triple = escapes ? "\"\"\"" : "'''";
  if (cursor.looking_at(triple)) {
    cursor.advance(triple.size());
    while (!cursor.done() && !cursor.looking_at(triple))
      cursor.advance(escapes && cursor.peek() == '\\' ? 2 : 1);
    cursor.advance(triple.size());
    // Up to two quotes right before the closing three belong to the content.
    for (int i = 0; i < 2 && cursor.peek() == quote; ++i) cursor.advance();
    return;
  }
  cursor.advance();
  while (!cursor.done() && cursor.peek() != quote && cursor.peek() != '\n')
    cursor.advance(escapes && cursor.peek() == '\\' ? 2 : 1);
  if (cursor.peek() == quote) cursor.advance();
}

std::string failure(std::string_view what, Position where) {
  return fmt::format("{} at line {} column {}", what, where.line, where.column);
}

std::string long_key(Position where) {
  return failure(fmt::format("dotted key of more than {} parts", kMaxTomlNesting), where);
}

std::string deep_value(Position where) {
  return failure(fmt::format("value nested more than {} levels deep", kMaxTomlNesting), where);
}

class NestingScan final {
 public:
  explicit NestingScan(std::string_view text) : cursor_(text) {}

  std::expected<void, std::string> run() {
    while (!cursor_.done()) {
      const char c = cursor_.peek();
      if (c == ' ' || c == '\t') {
        cursor_.advance();
        continue;
      }
      const bool in_key = is_bare_key_char(c) || c == '"' || c == '\'' || c == '.';
      if (auto step = in_key ? key_part(c) : other(c); !step) return step;
      line_start_ = c == '\n';
    }
    return {};
  }

 private:
  // A run of bare words and quoted strings joined by dots, spaces allowed
  // around the dots: a key when it ends at "=" or "]", else a number or a date
  // (which hold one dot at most).
  std::expected<void, std::string> key_part(char c) {
    if (!in_chain_) {
      in_chain_ = true;
      dots_ = 0;
      chain_start_ = cursor_.position();
    }
    if (c == '.') {
      if (++dots_ >= kMaxTomlNesting) return std::unexpected(long_key(chain_start_));
      cursor_.advance();
    } else if (c == '"' || c == '\'') {
      skip_string(cursor_);
    } else {
      cursor_.advance();
    }
    return {};
  }

  // A key's dotted parts inside an inline table are tables nested in it, for
  // as long as that key's value lasts.
  std::expected<void, std::string> end_chain(char next) {
    if (!in_chain_) return {};
    in_chain_ = false;
    if (next != '=' || open_.empty()) return {};
    depth_ = depth_ - open_.back() + dots_;
    open_.back() = dots_;
    if (depth_ > kMaxTomlNesting) return std::unexpected(deep_value(chain_start_));
    return {};
  }

  std::expected<void, std::string> other(char c) {
    if (auto ended = end_chain(c); !ended) return ended;
    const Position here = cursor_.position();
    cursor_.advance();
    switch (c) {
      case '#':
        while (!cursor_.done() && cursor_.peek() != '\n') cursor_.advance();
        break;
      case '[':
        if (open_.empty() && line_start_) {
          in_header_ = true;
          if (cursor_.peek() == '[') cursor_.advance();
          break;
        }
        return open(here);
      case '{':
        return open(here);
      case ']':
        if (in_header_) {
          in_header_ = false;
          if (cursor_.peek() == ']') cursor_.advance();
          break;
        }
        close();
        break;
      case '}':
        close();
        break;
      case ',':
        if (!open_.empty()) {
          depth_ -= open_.back();
          open_.back() = 0;
        }
        break;
      default:
        break;
    }
    return {};
  }

  std::expected<void, std::string> open(Position here) {
    open_.push_back(0);
    if (++depth_ > kMaxTomlNesting) return std::unexpected(deep_value(here));
    return {};
  }

  void close() {
    if (open_.empty()) return;  // the parser reports the stray bracket
    depth_ -= 1 + open_.back();
    open_.pop_back();
  }

  Cursor cursor_;
  bool line_start_ = true;  // nothing but white space before, on this line
  bool in_header_ = false;
  bool in_chain_ = false;
  std::size_t dots_ = 0;
  Position chain_start_;
  // Per open inline table or array, the dotted parts its current key adds.
  std::vector<std::size_t> open_;
  std::size_t depth_ = 0;  // open brackets plus the parts they hold
};

}  // namespace

std::expected<void, std::string> check_toml_nesting(std::string_view text) {
  return NestingScan(text).run();
}

}  // namespace zyr::config
