/*
 * Reads JSON text into nlohmann::json values while tracking line and column, so that a failure
 * carries its place. read_value chooses a reader by the next byte; objects and arrays recurse
 * through it and are driven by the same begin and next calls that outside callers use. The methods
 * share one forward-moving cursor, and the first failure is passed straight up as a returned
 * JsonError. Strings are checked and decoded along the way, while numbers are matched against the
 * JSON grammar before std::from_chars converts them.
 */
#include "model/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "model/json_text.hpp"
#include "model/text.hpp"

namespace varrow {
namespace {

using nlohmann::json;

// nlohmann::json converts to any type, JsonError included, so a result is told
// explicitly that it holds the value.
Result<json, JsonError> value_of(json value) { return {boost::system::in_place_value, std::move(value)}; }

// Whether a well-formed number that is out of a double's range is so
// because it is too close to zero rather than too large: its decimal
// magnitude (the position of its first significant digit plus its
// exponent) is below zero.
bool underflows(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  const auto exponent_at = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, exponent_at);
  const auto point = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  // Digits are bounded by the body's size; the exponent is clamped far
  // beyond any double's range so the sum cannot overflow.
  constexpr std::int64_t kClamp = std::int64_t{1} << 40;
  std::int64_t magnitude;
  // The JSON grammar allows no leading zeros, so a whole part other than "0" starts with a
  // significant digit and its length is the magnitude. Otherwise the zeros after the point count
  // downward: "0.00125" gives -2.
  if (whole != "0") {
    magnitude = static_cast<std::int64_t>(whole.size());
  } else {
    const auto first_digit = fraction.find_first_not_of('0');
    if (first_digit == std::string_view::npos) return true;  // zero is never out of range
    magnitude = -static_cast<std::int64_t>(first_digit);
  }
  std::int64_t exponent = 0;
  if (exponent_at != std::string_view::npos) {
    std::string_view digits = text.substr(exponent_at + 1);
    bool negative_exponent = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative_exponent = digits.front() == '-';
      digits.remove_prefix(1);
    }
    for (char c : digits) {
      // Clamping after each digit keeps the next multiplication by ten within 64 bits, however
      // long the exponent is.
      exponent = std::min(kClamp, exponent * 10 + (c - '0'));
    }
    if (negative_exponent) exponent = -exponent;
  }
  // "1e-400" gives 1 - 400 = -399, an underflow; "1e400" gives 401, an overflow.
  return magnitude + exponent < 0;
}

// The first byte tells the length of the sequence and each later byte carries six bits: U+20AC
// becomes E2 82 AC. The caller must have joined surrogate pairs already, as nothing is checked
// here.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string JsonError::display() const { return fmt::format("{} at line {} column {}", description, line, column); }

std::string JsonError::debug() const {
  std::string quoted;
  json_text::append_string(quoted, description);
  return fmt::format("Error({}, line: {}, column: {})", quoted, line, column);
}

// Moves over one byte, which must exist. A line break sets the column to 0, so the first byte of
// the new line is reported as column 1 by error_at_next.
void JsonReader::bump() {
  if (in_[pos_] == '\n') {
    ++line_;
    column_ = 0;
  } else {
    ++column_;
  }
  ++pos_;
}

void JsonReader::skip_whitespace() {
  while (!at_end()) {
    char c = peek();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    bump();
  }
}

JsonError JsonReader::error_at_next(std::string description) const {
  // column_ counts the bytes already read on this line, so the next byte is one further. In "[1 x"
  // three bytes are read before the fault, and x is reported at column 4.
  return JsonError{std::move(description), line_, at_end() ? column_ : column_ + 1};
}

JsonError JsonReader::error_here(std::string description) const {
  return JsonError{std::move(description), line_, column_};
}

Result<void, JsonError> JsonReader::expect(char c, const char* description) {
  if (at_end() || peek() != c) return error_at_next(description);
  bump();
  return {};
}

// Reads exactly one value and leaves whatever follows it unread, so a caller that expects a whole
// document must check the rest itself.
Result<nlohmann::json, JsonError> JsonReader::read_value(std::size_t depth) {
  if (at_end()) return error_at_next("EOF while parsing a value");
  switch (peek()) {
    // The container about to be opened counts too: starting from depth 0, 128 nested containers
    // are read and the 129th is refused before its bracket is consumed.
    case '{': return read_object(depth + 1);
    case '[': return read_array(depth + 1);
    case '"': {
      auto text = read_string();
      if (!text) return text.error();
      return value_of(json(std::move(*text)));
    }
    case 't':
      if (auto word = read_literal("true"); !word) return word.error();
      return value_of(json(true));
    case 'f':
      if (auto word = read_literal("false"); !word) return word.error();
      return value_of(json(false));
    case 'n':
      if (auto word = read_literal("null"); !word) return word.error();
      return value_of(json(nullptr));
    default:
      if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return read_number();
      return error_at_next("expected value");
  }
}

Result<nlohmann::json, JsonError> JsonReader::read_object(std::size_t depth) {
  if (depth > kMaxDepth) return error_at_next("recursion limit exceeded");
  // Made an object explicitly, because a default json is null and an empty `{}` would come out as
  // null.
  json object = json::object();
  auto more = begin_object();
  for (; more && *more; more = next_member()) {
    auto key = read_key();
    if (!key) return key.error();
    if (auto colon = read_colon(); !colon) return colon.error();
    auto value = read_value(depth);
    if (!value) return value.error();
    // A repeated key keeps its last value.
    object[std::move(*key)] = std::move(*value);
  }
  // The loop stops both at the closing brace and on a failure of begin_object or next_member; this
  // tells the two apart.
  if (!more) return more.error();
  return value_of(std::move(object));
}

Result<nlohmann::json, JsonError> JsonReader::read_array(std::size_t depth) {
  if (depth > kMaxDepth) return error_at_next("recursion limit exceeded");
  json array = json::array();
  auto more = begin_array();
  for (; more && *more; more = next_element()) {
    auto value = read_value(depth);
    if (!value) return value.error();
    array.push_back(std::move(*value));
  }
  if (!more) return more.error();
  return value_of(std::move(array));
}

Result<bool, JsonError> JsonReader::begin_object() {
  bump();  // '{'
  skip_whitespace();
  if (!at_end() && peek() == '}') {
    bump();
    return false;
  }
  // Also reached when the input ends after the brace: read_key then reports the end of input.
  return true;
}

Result<std::string, JsonError> JsonReader::read_key() {
  skip_whitespace();
  if (at_end()) return error_at_next("EOF while parsing an object");
  if (peek() != '"') return error_at_next("key must be a string");
  return read_string();
}

Result<void, JsonError> JsonReader::read_colon() {
  skip_whitespace();
  if (auto colon = expect(':', "expected `:`"); !colon) return colon;
  skip_whitespace();
  return {};
}

Result<bool, JsonError> JsonReader::next_item(char close, const char* eof_description,
                                              const char* expected_description) {
  skip_whitespace();
  if (at_end()) return error_at_next(eof_description);
  if (peek() == ',') {
    bump();
    skip_whitespace();
    // A comma promises another item, so a closing bracket right after it is refused. If the input
    // ends there instead, true is returned and reading the next key or value reports the end.
    if (!at_end() && peek() == close) return error_at_next("trailing comma");
    return true;
  }
  if (peek() == close) {
    bump();
    return false;
  }
  return error_at_next(expected_description);
}

Result<bool, JsonError> JsonReader::next_member() {
  return next_item('}', "EOF while parsing an object", "expected `,` or `}`");
}

Result<bool, JsonError> JsonReader::begin_array() {
  bump();  // '['
  skip_whitespace();
  if (!at_end() && peek() == ']') {
    bump();
    return false;
  }
  // As with objects, input that ends after the bracket yields true, and read_value reports the
  // missing value.
  return true;
}

Result<bool, JsonError> JsonReader::next_element() {
  return next_item(']', "EOF while parsing a list", "expected `,` or `]`");
}

Result<void, JsonError> JsonReader::read_literal(std::string_view word) {
  // Going byte by byte puts the fault on the first wrong letter: "trve" fails at column 3. What
  // follows the word is not examined, so in "[truex]" it is next_element that refuses the x.
  for (char c : word) {
    if (at_end()) return error_at_next("EOF while parsing a value");
    if (peek() != c) return error_at_next("expected ident");
    bump();
  }
  return {};
}

// Walks the number by the JSON grammar first, because std::from_chars alone would also accept
// forms such as "01" or "1.". The conversion then works on exactly the bytes walked over.
Result<nlohmann::json, JsonError> JsonReader::read_number() {
  std::size_t start = pos_;
  bool negative = false;
  bool integral = true;
  if (peek() == '-') {
    negative = true;
    bump();
  }
  auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
  if (!digit()) return error_at_next("invalid number");
  if (peek() == '0') {
    bump();
    if (digit()) return error_at_next("invalid number");
  } else {
    while (digit()) bump();
  }
  if (!at_end() && peek() == '.') {
    integral = false;
    bump();
    if (!digit()) return error_at_next("invalid number");
    while (digit()) bump();
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    integral = false;
    bump();
    if (!at_end() && (peek() == '+' || peek() == '-')) bump();
    if (!digit()) return error_at_next("invalid number");
    while (digit()) bump();
  }
  std::string_view text = in_.substr(start, pos_ - start);
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // Whole numbers stay exact where 64 bits allow: signed if negative, otherwise unsigned.
  // 18446744073709551615 is still an integer; one more makes from_chars report a range error, and
  // the text is converted again as a double.
  if (integral) {
    if (negative) {
      std::int64_t v;
      if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) return value_of(json(v));
    } else {
      std::uint64_t v;
      if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) return value_of(json(v));
    }
    // Integers beyond 64 bits are held as doubles.
  }
  double d;
  auto r = std::from_chars(first, last, d);
  // from_chars gives the same error code for too large and too small, so underflows() decides:
  // 1e-400 becomes zero, 1e400 is refused.
  if (r.ec == std::errc::result_out_of_range && r.ptr == last && underflows(text)) {
    // Too small for a double, yet valid JSON: the nearest double is zero.
    return value_of(json(negative ? -0.0 : 0.0));
  }
  if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) return error_here("number out of range");
  return value_of(json(d));
}

Result<char32_t, JsonError> JsonReader::read_hex4() {
  char32_t value = 0;
  for (int k = 0; k < 4; ++k) {
    if (at_end()) return error_at_next("EOF while parsing a string");
    char c = peek();
    char32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<char32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<char32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<char32_t>(c - 'A' + 10);
    } else {
      return error_at_next("invalid escape");
    }
    value = value * 16 + d;
    bump();
  }
  return value;
}

// Alternates between copying a plain run and handling the one byte that ended it: the closing
// quote, an escape, or a control byte, which is refused.
Result<std::string, JsonError> JsonReader::read_string() {
  bump();  // opening quote
  std::string out;
  for (;;) {
    // Copy the plain run up to the next quote, backslash or control byte at once.
    std::size_t run = pos_;
    while (run < in_.size()) {
      // Compared as unsigned, because where char is signed the bytes of a multi-byte character are
      // negative and would pass for control bytes.
      auto c = static_cast<unsigned char>(in_[run]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++run;
    }
    if (run > pos_) {
      std::string_view plain = in_.substr(pos_, run - pos_);
      // Checking each run by itself is enough: the bytes that end a run are all ASCII, which never
      // occurs inside a valid multi-byte character, so no valid character is split between runs.
      if (std::size_t good = text::valid_utf8_prefix(plain); good != plain.size()) {
        // Point at the first byte that breaks the encoding.
        column_ += good;
        pos_ += good;
        return error_at_next("invalid unicode code point");
      }
      out.append(plain);
      column_ += plain.size();  // no line break can be inside a run
      pos_ = run;
    }
    if (at_end()) return error_at_next("EOF while parsing a string");
    char c = peek();
    if (c == '"') {
      bump();
      // A string would also make a JsonError: say which one is meant.
      return Result<std::string, JsonError>(boost::system::in_place_value, std::move(out));
    }
    if (c != '\\') return error_at_next("control character (\\u0000-\\u001F) found while parsing a string");
    bump();
    if (at_end()) return error_at_next("EOF while parsing a string");
    char e = peek();
    // The letter is consumed before the switch, so error_here points at an unknown escape letter,
    // and for 'u' the cursor already stands on the first hex digit.
    bump();
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto high = read_hex4();
        if (!high) return high.error();
        char32_t cp = *high;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error_here("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (at_end() || peek() != '\\') return error_here("unexpected end of hex escape");
          bump();
          if (at_end() || peek() != 'u') return error_at_next("unexpected end of hex escape");
          bump();
          auto low = read_hex4();
          if (!low) return low.error();
          if (*low < 0xDC00 || *low > 0xDFFF) return error_here("lone leading surrogate in hex escape");
          // Each half carries ten bits of the code point above 0x10000: D83D and DE00 give 0x10000
          // + 0xF400 + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: return error_here("invalid escape");
    }
  }
}

}  // namespace varrow
