/*
 * Reads JSON text by a byte index, either as a pull reader (peek, typed reads, and the begin, next
 * and end calls of containers) or whole through value and parse. peek classifies the next value by
 * its first byte without consuming it, and each typed read checks that kind and then consumes the
 * value through a parse_ helper. Containers push a Frame whose first flag decides whether a comma
 * must come before the next element or key. next_key leaves a colon pending that the next peek
 * consumes, so each key must be followed by a read of its value. Errors carry the line and column
 * worked out from the index.
 */
#include "json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "json/decode_errors.hpp"
#include "util/out_of_memory.hpp"
#include "util/text.hpp"

namespace zyr::json {
namespace {

// Error texts that several parse paths share.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
// Only a caller breaking the Source protocol meets this.
constexpr std::string_view kNoContainer = "no array or object is open";

// Only JSON's four whitespace bytes are skipped.
bool is_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// For a well-formed number lexeme whose double conversion is out of range:
// true when its magnitude is too large, false when it is too small (and so
// rounds to zero). Decided by the decimal exponent of the first significant
// digit, which is far from zero in both cases.
bool magnitude_overflows(std::string_view lexeme) {
  if (!lexeme.empty() && lexeme.front() == '-') lexeme.remove_prefix(1);
  std::size_t i = 0;
  while (i < lexeme.size() && is_digit(lexeme[i])) ++i;
  const std::string_view integer_part = lexeme.substr(0, i);
  std::string_view fraction_part;
  if (i < lexeme.size() && lexeme[i] == '.') {
    const std::size_t start = ++i;
    while (i < lexeme.size() && is_digit(lexeme[i])) ++i;
    fraction_part = lexeme.substr(start, i - start);
  }
  std::int64_t exponent = 0;
  if (i < lexeme.size() && (lexeme[i] == 'e' || lexeme[i] == 'E')) {
    ++i;
    bool negative = false;
    // lexeme[i] is in range here because parse_number accepts an exponent only when at least one
    // digit follows it.
    if (lexeme[i] == '+' || lexeme[i] == '-') negative = lexeme[i++] == '-';
    constexpr std::int64_t cap = std::int64_t{1} << 40;  // saturate: only the sign of the sum matters
    for (; i < lexeme.size(); ++i) exponent = std::min(cap, exponent * 10 + (lexeme[i] - '0'));
    if (negative) exponent = -exponent;
  }
  std::int64_t magnitude = 0;
  // Counts the integer digits after leading zeros: "0012" gives 2, meaning the value is below
  // 10^2.
  const std::size_t first_integer = integer_part.find_first_not_of('0');
  if (first_integer != std::string_view::npos) {
    magnitude = static_cast<std::int64_t>(integer_part.size() - first_integer);
  } else {
    const std::size_t first_fraction = fraction_part.find_first_not_of('0');
    // With no nonzero integer digit, the magnitude is minus the fraction's leading zeros, so
    // "0.001" gives -2. An all-zero mantissa gives 0.
    magnitude = -static_cast<std::int64_t>(first_fraction == std::string_view::npos ? 0 : first_fraction);
  }
  // Example: "1e400" gives 1 + 400 = 401 > 0, which overflows. "0.0001e-400" gives -3 - 400 =
  // -403, which rounds to zero.
  return magnitude + exponent > 0;
}

}  // namespace

Position Reader::position_of(std::size_t end) const {
  Position position;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++position.line;
      line_start = i + 1;
    }
  }
  position.column = std::min(end, text_.size()) - line_start;
  return position;
}

// Uses the position at index_, so the last consumed byte is the last one counted.
Error Reader::error(std::string text) const {
  return Error(std::move(text), position_of(index_));
}

// Also counts the byte at index_, so the column points at the offending byte that was not
// consumed, clamped at the end of the text. Example: "[1 x" with index_ at x (3) gives column 4.
Error Reader::peek_error(std::string text) const {
  return Error(std::move(text), position_of(std::min(index_ + 1, text_.size())));
}

void Reader::skip_whitespace() {
  while (!at_end() && is_whitespace(current())) ++index_;
}

// Called from peek, so the colon after a key is checked only when that member's value is about to
// be read. Whitespace before the colon is skipped.
std::expected<void, Error> Reader::take_pending_colon() {
  if (!colon_pending_) return {};
  colon_pending_ = false;
  skip_whitespace();
  if (at_end()) return std::unexpected(peek_error(std::string(kEofObject)));
  if (current() != ':') return std::unexpected(peek_error("expected `:`"));
  ++index_;
  return {};
}

// Consumes only the pending colon and whitespace, never the value's first byte. A leading 't' or
// 'f' is reported as Bool before parse_word checks the rest of the word.
std::expected<Kind, Error> Reader::peek() {
  if (auto colon = take_pending_colon(); !colon) return std::unexpected(colon.error());
  skip_whitespace();
  if (at_end()) return std::unexpected(peek_error(std::string(kEofValue)));
  switch (current()) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    default:
      if (current() == '-' || is_digit(current())) return Kind::Number;
      return std::unexpected(peek_error("expected value"));
  }
}

std::expected<void, Error> Reader::null(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  // invalid_type consumes the scalar it quotes, so the error's position ends after that value.
  if (*kind != Kind::Null) return std::unexpected(invalid_type(expected));
  return parse_word("null");
}

std::expected<bool, Error> Reader::boolean(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Bool) return std::unexpected(invalid_type(expected));
  return parse_bool();
}

std::expected<Number, Error> Reader::number(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Number) return std::unexpected(invalid_type(expected));
  return parse_number();
}

std::expected<std::string, Error> Reader::string(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::String) return std::unexpected(invalid_type(expected));
  return parse_string();
}

// Collects the next value, including nested containers, into a fresh Value.
std::expected<Value, Error> Reader::value() {
  Value out;
  if (auto done = skip_or_collect(&out); !done) return std::unexpected(done.error());
  return out;
}

// Walks the value the same way without building anything, so nested values are still parsed and
// checked.
std::expected<void, Error> Reader::skip() {
  return skip_or_collect(nullptr);
}

// Recurses once per nesting level, limited by max_depth through open_container. With out null,
// every nested call also gets null.
std::expected<void, Error> Reader::skip_or_collect(Value* out) {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case Kind::Null: {
      auto done = parse_word("null");
      if (done && out != nullptr) *out = Value();
      return done;
    }
    case Kind::Bool: {
      auto flag = parse_bool();
      if (!flag) return std::unexpected(flag.error());
      if (out != nullptr) *out = Value(*flag);
      return {};
    }
    case Kind::Number: {
      auto number = parse_number();
      if (!number) return std::unexpected(number.error());
      if (out != nullptr) *out = Value(*number);
      return {};
    }
    case Kind::String: {
      auto text = parse_string();
      if (!text) return std::unexpected(text.error());
      if (out != nullptr) *out = Value(std::move(*text));
      return {};
    }
    case Kind::Array: {
      if (auto open = begin_array(); !open) return open;
      Array elements;
      for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        Value element;
        // The key is already read, so this nested peek consumes the pending colon.
        if (auto done = skip_or_collect(out != nullptr ? &element : nullptr); !done) return done;
        if (out != nullptr) elements.push_back(std::move(element));
      }
      if (auto close = end_array(); !close) return close;
      if (out != nullptr) *out = Value(std::move(elements));
      return {};
    }
    case Kind::Object: {
      if (auto open = begin_object(); !open) return open;
      Object members;
      for (;;) {
        auto key = next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        Value member;
        if (auto done = skip_or_collect(out != nullptr ? &member : nullptr); !done) return done;
        // Members keep their text order, and duplicate keys are all kept.
        if (out != nullptr) members.push_back(Member{std::move(**key), std::move(member)});
      }
      if (auto close = end_object(); !close) return close;
      if (out != nullptr) *out = Value(std::move(members));
      return {};
    }
  }
  return {};
}

std::expected<void, Error> Reader::open_container() {
  // Checks the depth before consuming '[' or '{', so the error points at that bracket. Each
  // successful open adds one Frame.
  if (frames_.size() >= max_depth) return std::unexpected(peek_error("recursion limit exceeded"));
  ++index_;
  frames_.push_back(Frame{});
  return {};
}

std::expected<void, Error> Reader::begin_array() {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Array) return std::unexpected(invalid_type("a sequence"));
  return open_container();
}

std::expected<bool, Error> Reader::next_element() {
  // Returns true when an element follows, after consuming the comma between elements. It returns
  // false at ']' without consuming it, leaving it for end_array. Example: "[1,]" fails with a
  // trailing comma at the ']'.
  if (frames_.empty()) return std::unexpected(error(std::string(kNoContainer)));
  Frame& frame = frames_.back();
  skip_whitespace();
  if (at_end()) return std::unexpected(peek_error(std::string(kEofList)));
  if (current() == ']') return false;
  if (!frame.first) {
    if (current() != ',') return std::unexpected(peek_error("expected `,` or `]`"));
    ++index_;
    skip_whitespace();
    if (at_end()) return std::unexpected(peek_error(std::string(kEofValue)));
    if (current() == ']') return std::unexpected(peek_error(std::string(kTrailingComma)));
  }
  frame.first = false;
  return true;
}

std::expected<void, Error> Reader::end_array() {
  // Normally called after next_element returns false. If the caller stopped early, a remaining ",
  // ]" is reported as a trailing comma, and anything else as trailing characters.
  if (frames_.empty()) return std::unexpected(error(std::string(kNoContainer)));
  skip_whitespace();
  if (at_end()) return std::unexpected(peek_error(std::string(kEofList)));
  if (current() == ']') {
    ++index_;
    frames_.pop_back();
    return {};
  }
  if (current() == ',') {
    ++index_;
    skip_whitespace();
    if (!at_end() && current() == ']') return std::unexpected(peek_error(std::string(kTrailingComma)));
  }
  return std::unexpected(peek_error(std::string(kTrailingCharacters)));
}

std::expected<void, Error> Reader::begin_object() {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Object) return std::unexpected(invalid_type("a map"));
  return open_container();
}

std::expected<std::optional<std::string>, Error> Reader::next_key() {
  if (frames_.empty()) return std::unexpected(error(std::string(kNoContainer)));
  Frame& frame = frames_.back();
  skip_whitespace();
  if (at_end()) return std::unexpected(peek_error(std::string(kEofObject)));
  // The '}' is left for end_object to consume.
  if (current() == '}') return std::nullopt;
  if (!frame.first) {
    if (current() != ',') return std::unexpected(peek_error("expected `,` or `}`"));
    ++index_;
    skip_whitespace();
    if (at_end()) return std::unexpected(peek_error(std::string(kEofValue)));
    if (current() == '}') return std::unexpected(peek_error(std::string(kTrailingComma)));
  }
  frame.first = false;
  // first is cleared before this check, so a non-string key fails at its first byte.
  if (current() != '"') return std::unexpected(peek_error("key must be a string"));
  auto key = parse_string();
  if (!key) return std::unexpected(key.error());
  // The colon is checked later, by the next peek.
  colon_pending_ = true;
  return std::optional<std::string>(std::move(*key));
}

std::expected<void, Error> Reader::end_object() {
  if (frames_.empty()) return std::unexpected(error(std::string(kNoContainer)));
  skip_whitespace();
  if (at_end()) return std::unexpected(peek_error(std::string(kEofObject)));
  if (current() == '}') {
    ++index_;
    frames_.pop_back();
    return {};
  }
  // A comma here means the caller stopped reading members, and it is reported as a trailing comma
  // without looking further.
  if (current() == ',') return std::unexpected(peek_error(std::string(kTrailingComma)));
  return std::unexpected(peek_error(std::string(kTrailingCharacters)));
}

// Consumes the scalar it describes, so the message can quote it. Containers are not consumed. If
// parsing that scalar fails, that parse error is returned instead.
Error Reader::invalid_type(std::string_view expected) {
  auto kind = peek();
  if (!kind) return kind.error();
  switch (*kind) {
    case Kind::Null:
      if (auto done = parse_word("null"); !done) return done.error();
      return error(json::invalid_type(Unexpected::null(), expected));
    case Kind::Bool: {
      auto flag = parse_bool();
      if (!flag) return flag.error();
      return error(json::invalid_type(Unexpected::boolean(*flag), expected));
    }
    case Kind::Number: {
      auto number = parse_number();
      if (!number) return number.error();
      return error(json::invalid_type(Unexpected::number(*number), expected));
    }
    case Kind::String: {
      auto text = parse_string();
      if (!text) return text.error();
      return error(json::invalid_type(Unexpected::string(*text), expected));
    }
    case Kind::Array:
      return error(json::invalid_type(Unexpected::sequence(), expected));
    case Kind::Object:
      return error(json::invalid_type(Unexpected::map(), expected));
  }
  return error(json::invalid_type(Unexpected::null(), expected));
}

// Only whitespace may follow the top-level value.
std::expected<void, Error> Reader::finish() {
  skip_whitespace();
  if (!at_end()) return std::unexpected(peek_error(std::string(kTrailingCharacters)));
  return {};
}

std::expected<void, Error> Reader::parse_word(std::string_view word) {
  // Example: "nul" at the end of the text gives "EOF while parsing a value", and "nulx" gives
  // "expected ident".
  ++index_;  // the first letter, already seen by peek()
  for (char expected : word.substr(1)) {
    if (at_end()) return std::unexpected(error(std::string(kEofValue)));
    if (text_[index_++] != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

std::expected<bool, Error> Reader::parse_bool() {
  const bool value = current() == 't';
  if (auto done = parse_word(value ? "true" : "false"); !done) return std::unexpected(done.error());
  return value;
}

// Follows JSON's number grammar: no leading zeros, and at least one digit after '.' and after 'e'.
// Example: "01" fails as an invalid number at the '1'.
std::expected<Number, Error> Reader::parse_number() {
  const std::size_t start = index_;
  const bool negative = current() == '-';
  if (negative) ++index_;
  if (at_end()) return std::unexpected(error(std::string(kEofValue)));
  if (current() == '0') {
    ++index_;
    if (!at_end() && is_digit(current())) return std::unexpected(peek_error(std::string(kInvalidNumber)));
  } else if (is_digit(current())) {
    while (!at_end() && is_digit(current())) ++index_;
  } else {
    ++index_;
    return std::unexpected(error(std::string(kInvalidNumber)));
  }
  const std::size_t integer_end = index_;
  bool is_float = false;
  if (!at_end() && current() == '.') {
    ++index_;
    is_float = true;
    if (at_end()) return std::unexpected(peek_error(std::string(kEofValue)));
    if (!is_digit(current())) return std::unexpected(peek_error(std::string(kInvalidNumber)));
    while (!at_end() && is_digit(current())) ++index_;
  }
  if (!at_end() && (current() == 'e' || current() == 'E')) {
    ++index_;
    is_float = true;
    if (!at_end() && (current() == '+' || current() == '-')) ++index_;
    if (at_end()) return std::unexpected(error(std::string(kEofValue)));
    if (!is_digit(current())) {
      ++index_;
      return std::unexpected(error(std::string(kInvalidNumber)));
    }
    while (!at_end() && is_digit(current())) ++index_;
  }
  const std::string_view lexeme = text_.substr(start, index_ - start);

  if (!is_float) {
    // Example: "-9223372036854775808" fits as the i64 minimum, while "18446744073709551616"
    // overflows from_chars and falls through to a double.
    const std::string_view digits =
        text_.substr(start + (negative ? 1 : 0), integer_end - start - (negative ? 1 : 0));
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec == std::errc{} && end == digits.data() + digits.size()) {
      if (!negative) return Number::from_u64(magnitude);
      constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;  // |INT64_MIN|
      // -0 is a float, as is a negative integer below the i64 range.
      if (magnitude != 0 && magnitude <= min_magnitude) {
        return Number::from_i64(magnitude == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                                           : -static_cast<std::int64_t>(magnitude));
      }
    }
    // Integers beyond the u64/i64 range become floats.
  }
  double value = 0.0;
  // Floats and integers outside the range go here, and from_chars must take the whole lexeme.
  auto [end, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
  // Out of range either way: a value too large fails, and one too small becomes a signed zero, so
  // 1e-400 gives 0.0 and -1e-400 gives -0.0.
  if (ec == std::errc::result_out_of_range) {
    if (magnitude_overflows(lexeme)) return std::unexpected(error("number out of range"));
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc{} || end != lexeme.data() + lexeme.size()) {
    return std::unexpected(error(std::string(kInvalidNumber)));
  }
  auto number = Number::from_double(value);
  // If from_double refuses the value, that is also reported as out of range.
  if (!number) return std::unexpected(error("number out of range"));
  return *number;
}

std::expected<std::string, Error> Reader::parse_string() {
  ++index_;  // the opening quote
  std::string out;
  for (;;) {
    // Copies each run of plain bytes at once, stopping at a quote, a backslash or a byte below
    // 0x20.
    const std::size_t segment = index_;
    while (!at_end()) {
      const auto c = static_cast<unsigned char>(current());
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    out.append(text_.substr(segment, index_ - segment));
    if (at_end()) return std::unexpected(error(std::string(kEofString)));
    const char c = text_[index_++];
    if (c == '"') break;
    if (c != '\\')
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (auto escape = parse_escape(out); !escape) return std::unexpected(escape.error());
  }
  // Escapes always add well-formed UTF-8, so only raw bytes can break this.
  if (!text::is_valid_utf8(out)) return std::unexpected(error("invalid unicode code point"));
  return out;
}

std::expected<void, Error> Reader::parse_escape(std::string& out) {
  // index_ is just past the backslash.
  if (at_end()) return std::unexpected(error(std::string(kEofString)));
  switch (text_[index_++]) {
    case '"':
      out += '"';
      return {};
    case '\\':
      out += '\\';
      return {};
    case '/':
      out += '/';
      return {};
    case 'b':
      out += '\b';
      return {};
    case 'f':
      out += '\f';
      return {};
    case 'n':
      out += '\n';
      return {};
    case 'r':
      out += '\r';
      return {};
    case 't':
      out += '\t';
      return {};
    case 'u':
      break;
    default:
      return std::unexpected(error(std::string(kInvalidEscape)));
  }
  auto first = parse_hex4();
  if (!first) return std::unexpected(first.error());
  std::uint32_t code_point = *first;
  // A trailing half on its own is rejected before any pairing is tried.
  if (code_point >= 0xDC00 && code_point <= 0xDFFF)
    return std::unexpected(error(std::string(kLoneSurrogate)));
  if (code_point >= 0xD800 && code_point <= 0xDBFF) {
    // RFC 8259 section 7: a character outside the BMP is a pair of escapes.
    for (char expected : std::string_view("\\u")) {
      if (at_end()) return std::unexpected(error(std::string(kEofString)));
      if (text_[index_++] != expected) return std::unexpected(error("unexpected end of hex escape"));
    }
    auto second = parse_hex4();
    if (!second) return std::unexpected(second.error());
    if (*second < 0xDC00 || *second > 0xDFFF) return std::unexpected(error(std::string(kLoneSurrogate)));
    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*second - 0xDC00);
  }
  text::append_utf8(out, static_cast<char32_t>(code_point));
  return {};
}

std::expected<unsigned, Error> Reader::parse_hex4() {
  // With fewer than four bytes left, index_ moves to the end, so the error's position is the end
  // of the text.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return std::unexpected(error(std::string(kEofString)));
  }
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = text::hex_digit_value(text_[index_++]);
    if (digit < 0) return std::unexpected(error(std::string(kInvalidEscape)));
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

std::expected<Value, Error> parse(std::string_view text) {
  // or_out_of_memory runs the lambda and, as error.hpp describes, falls back to
  // out_of_memory_failure when an allocation fails.
  return or_out_of_memory(
      [&]() -> std::expected<Value, Error> {
        Reader reader(text);
        auto value = reader.value();
        if (!value) return value;
        // A top-level value followed by anything but whitespace fails.
        if (auto end = reader.finish(); !end) return std::unexpected(end.error());
        return value;
      },
      out_of_memory_failure);
}

}  // namespace zyr::json
