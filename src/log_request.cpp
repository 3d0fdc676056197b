/*
 * Turns the bytes of a log request into a LogRequest, and turns requests and failures back into
 * text. A Reader walks the buffer once, byte by byte: read_request() accepts an object with named
 * fields or an array with positional ones, and both forms hand their values to read_field(), which
 * picks the typed reader. Nested values go through the recursive read_value(). A fault deep in the
 * recursion is thrown as a Failure and leaves read_request() as a JsonError result.
 * LogRequest::parse() adds a check of the format and wraps that error, with the payload, in a
 * GenericError.
 */
#include "log_request.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "json_text.hpp"
#include "text.hpp"

namespace varrow {
namespace {

using nlohmann::json;

// Deeper input is refused before it can exhaust the stack.
constexpr std::size_t kMaxDepth = 128;

// Indexed by Field, so the two lists must keep the same order. That order is also the wire order
// of the array form, where element 0 is `lvl` and element 4 is `msg`.
constexpr const char* kFields[] = {"lvl", "log_t", "app", "meta", "msg"};
enum Field { kLvl = 0, kLogT, kApp, kMeta, kMsg, kFieldCount };

// Carries an error out of the nested read calls. It is thrown by fail_at_peek() and fail_here()
// and caught in read_request(), so it does not leave the Reader.
struct Failure {
  JsonError error;
};

// How a value that has the wrong type or range is named in a failure text.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_float: {
      std::string text = fmt::format("{}", value.get<double>());
      // A whole double prints without a fraction: 5.0 comes out as "5" and becomes "5.0" here, so
      // it can't be taken for an integer. Texts such as "1e+20", "inf" and "nan" contain 'e' or
      // 'n' and stay as they are.
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case json::value_t::string: {
      std::string quoted;
      json_text::append_string(quoted, value.get_ref<const std::string&>());
      return "string " + quoted;
    }
    // Containers are named by kind alone; their content does not go into the failure text.
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// A strict JSON reader over a byte buffer that knows where it is: every
// failure carries the line (from 1) and the column (bytes into the line, the
// offending byte included) at which it was found.
class Reader {
 public:
  // Keeps a view, not a copy: the buffer must stay alive and unchanged until the read is over.
  explicit Reader(std::string_view input) : in_(input) {}

  Result<LogRequest, JsonError> read_request() {
    try {
      LogRequest request = read_request_value();
      skip_ws();
      // One request per buffer: white space may follow it, but `{...} x` fails at the `x`.
      if (!at_end()) fail_at_peek("trailing characters");
      return request;
    } catch (Failure& f) {
      return std::move(f.error);
    }
  }

 private:
  // --- position -----------------------------------------------------------

  bool at_end() const { return pos_ >= in_.size(); }
  // Neither peek() nor bump() checks the bounds, so callers must have ruled out at_end() first.
  char peek() const { return in_[pos_]; }
  void bump() {
    if (in_[pos_] == '\n') {
      ++line_;
      // The line break itself counts as column 0 of the new line, so the byte after it is column
      // 1.
      column_ = 0;
    } else {
      ++column_;
    }
    ++pos_;
  }
  void skip_ws() {
    while (!at_end()) {
      char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      bump();
    }
  }

  // A fault at the byte about to be read (end of input: after the last byte).
  [[noreturn]] void fail_at_peek(std::string description) {
    // column_ counts the bytes already consumed, so the byte about to be read is one further. In
    // `{"a" 1}` five bytes are consumed when the missing colon is noticed at the `1`, which gives
    // column 6. At the end of `{"a"` there is no next byte, and column 4 is reported.
    std::size_t column = at_end() ? column_ : column_ + 1;
    throw Failure{JsonError{std::move(description), line_, column}};
  }
  // A fault in what was just read.
  [[noreturn]] void fail_here(std::string description) {
    throw Failure{JsonError{std::move(description), line_, column_}};
  }

  // End of input gets the same description as a wrong byte.
  void expect(char c, const char* description) {
    if (at_end() || peek() != c) fail_at_peek(description);
    bump();
  }

  // --- the log request ----------------------------------------------------

  LogRequest read_request_value() {
    skip_ws();
    if (at_end()) fail_at_peek("EOF while parsing a value");
    if (peek() == '{') return read_object_form();
    if (peek() == '[') return read_array_form();
    // The value is read to its end before it is refused, so broken JSON is reported as such and
    // not as a wrong type. For `12` the type failure points at column 2, the last byte read.
    json other = read_value(0);
    fail_here(fmt::format("invalid type: {}, expected struct LogRequest", describe(other)));
  }

  LogRequest read_object_form() {
    LogRequest request;
    bool seen[kFieldCount] = {};
    // The colon is left to this callback so that a duplicate is reported while the position is
    // still at the key's closing quote. The callback must therefore consume the colon as well as
    // the value.
    for_each_member([&](std::string key) {
      int field = -1;
      for (int f = 0; f < kFieldCount; ++f) {
        if (key == kFields[f]) field = f;
      }
      // Repeats are refused for the five known fields; an unknown key may occur more than once.
      if (field >= 0 && seen[field]) fail_here(fmt::format("duplicate field `{}`", key));
      skip_ws();
      expect(':', "expected `:`");
      skip_ws();
      if (field < 0) {
        // The depth is 1 because the request object itself already encloses the value.
        read_value(1);  // unknown keys are skipped, but must still be JSON
        return;
      }
      seen[field] = true;
      read_field(request, static_cast<Field>(field));
    }, /*colon_read=*/false);
    // Runs after the closing brace, so the failure points there: `{}` gives "missing field
    // `log_t`" at column 2. With several fields absent, the first in this order is named.
    for (Field required : {kLogT, kApp, kMsg}) {
      if (!seen[required]) fail_here(fmt::format("missing field `{}`", kFields[required]));
    }
    return request;
  }

  LogRequest read_array_form() {
    LogRequest request;
    std::size_t count = 0;
    for_each_element([&] {
      if (count < kFieldCount) {
        read_field(request, static_cast<Field>(count));
      } else {
        // Surplus elements are still parsed and counted, so that they must be valid JSON and the
        // failure below can give the real length.
        read_value(1);
      }
      ++count;
    });
    if (count > kFieldCount) {
      fail_here(fmt::format("invalid length {}, expected struct LogRequest with 5 elements", count));
    }
    // `lvl` and `meta` have defaults; the first missing required element is reported.
    for (Field required : {kLogT, kApp, kMsg}) {
      // `required` doubles as the element's index, so the element is present only if count is
      // greater. With two elements, `log_t` (1) passes and `app` (2) fails with "invalid length
      // 2". The number reported is the index of the missing element: with three elements `msg` is
      // missing, and the text says 4.
      if (count <= static_cast<std::size_t>(required)) {
        fail_here(fmt::format("invalid length {}, expected struct LogRequest with 5 elements",
                              static_cast<int>(required)));
      }
    }
    return request;
  }

  // Expects white space to be skipped already. The check for the end of input here is what allows
  // read_text() to peek at once.
  void read_field(LogRequest& request, Field field) {
    if (at_end()) fail_at_peek("EOF while parsing a value");
    switch (field) {
      case kLvl: request.lvl = read_level(); break;
      case kLogT: request.log_t = read_date_time(); break;
      case kApp: request.app = read_text(); break;
      case kMeta: request.meta = read_value(1); break;
      case kMsg: request.msg = read_text(); break;
      default: break;
    }
  }

  Level read_level() {
    json value = read_value(1);
    // Must come before the is_number_integer() test, which is true for unsigned numbers too.
    // read_number() stores a number without a minus sign as unsigned, so what reaches the second
    // test is negative, such as -1. A float like 1.0 is refused as a wrong type even though its
    // value is whole.
    if (value.is_number_unsigned()) {
      auto n = value.get<std::uint64_t>();
      // Two ranges, two texts: 300 does not fit a u8, while 7 does but names no level.
      if (n > 255) fail_here(fmt::format("invalid value: integer `{}`, expected u8", n));
      if (n > 3) fail_here(fmt::format("invalid value: {}, expected one of: {}, {}, {}, {}", n, 0, 1, 2, 3));
      return static_cast<Level>(n);
    }
    if (value.is_number_integer()) {
      fail_here(fmt::format("invalid value: integer `{}`, expected u8", value.get<std::int64_t>()));
    }
    fail_here(fmt::format("invalid type: {}, expected u8", describe(value)));
  }

  std::string read_text() {
    if (peek() == '"') return read_string();
    json other = read_value(1);
    fail_here(fmt::format("invalid type: {}, expected a string", describe(other)));
  }

  DateTime read_date_time() {
    std::string text = read_text();
    auto parsed = DateTime::parse(text);
    // The string has been consumed by now, so a bad date is reported at its closing quote, not at
    // the character that is wrong.
    if (!parsed) fail_here(parsed.error());
    return *parsed;
  }

  // --- plain JSON ---------------------------------------------------------

  // `depth` is the number of containers around the value.
  json read_value(std::size_t depth) {
    // Leading white space is not skipped here; callers do that before the call.
    if (at_end()) fail_at_peek("EOF while parsing a value");
    switch (peek()) {
      case '{': return read_object(depth + 1);
      case '[': return read_array(depth + 1);
      case '"': return json(read_string());
      case 't': read_literal("true"); return json(true);
      case 'f': read_literal("false"); return json(false);
      case 'n': read_literal("null"); return json(nullptr);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return read_number();
        fail_at_peek("expected value");
    }
  }

  json read_object(std::size_t depth) {
    // `depth` includes this object, so 128 nested containers pass and the 129th is refused before
    // its brace is consumed. The request's own container counts as the first.
    if (depth > kMaxDepth) fail_at_peek("recursion limit exceeded");
    // Created explicitly because a default json is null: an empty `{}` would otherwise be read as
    // null. read_array() does the same for `[]`.
    json object = json::object();
    // A repeated key keeps its last value.
    for_each_member([&](std::string key) { object[std::move(key)] = read_value(depth); }, /*colon_read=*/true);
    return object;
  }

  json read_array(std::size_t depth) {
    if (depth > kMaxDepth) fail_at_peek("recursion limit exceeded");
    json array = json::array();
    for_each_element([&] { array.push_back(read_value(depth)); });
    return array;
  }

  // Reads an object from its opening brace to its closing one, calling
  // `on_member(key)` at each member's value (or, unless `colon_read`, just
  // after its key, so that a failure about the key points there).
  template <class OnMember>
  void for_each_member(OnMember on_member, bool colon_read) {
    bump();  // '{'
    skip_ws();
    // The empty object is settled before the loop, which can then insist on a key at the start of
    // each round.
    if (!at_end() && peek() == '}') {
      bump();
      return;
    }
    for (;;) {
      skip_ws();
      if (at_end()) fail_at_peek("EOF while parsing an object");
      if (peek() != '"') fail_at_peek("key must be a string");
      std::string key = read_string();
      if (colon_read) {
        skip_ws();
        expect(':', "expected `:`");
        skip_ws();
      }
      // The callback must leave the position just after the member's value; the loop goes on with
      // white space, a comma or the closing brace.
      on_member(std::move(key));
      skip_ws();
      if (at_end()) fail_at_peek("EOF while parsing an object");
      if (peek() == ',') {
        bump();
        skip_ws();
        // Without this check the next round would report the brace as a bad key. `{"a":1,}` fails
        // at column 8, the brace. If the input ends after the comma, the next round reports that.
        if (!at_end() && peek() == '}') fail_at_peek("trailing comma");
        continue;
      }
      if (peek() == '}') {
        bump();
        return;
      }
      fail_at_peek("expected `,` or `}`");
    }
  }

  // Reads an array from its opening bracket to its closing one, calling
  // `on_element()` at each element.
  template <class OnElement>
  void for_each_element(OnElement on_element) {
    bump();  // '['
    skip_ws();
    if (!at_end() && peek() == ']') {
      bump();
      return;
    }
    for (;;) {
      skip_ws();
      // The callback must consume exactly one value. End of input before an element is caught by
      // read_field() or read_value(), not here.
      on_element();
      skip_ws();
      if (at_end()) fail_at_peek("EOF while parsing a list");
      if (peek() == ',') {
        bump();
        skip_ws();
        if (!at_end() && peek() == ']') fail_at_peek("trailing comma");
        continue;
      }
      if (peek() == ']') {
        bump();
        return;
      }
      fail_at_peek("expected `,` or `]`");
    }
  }

  // Consumes the whole word, including the first letter that read_value() only peeked at. What
  // follows the word is not checked here: in `[truex]` the `x` is refused by the array loop.
  void read_literal(std::string_view word) {
    for (char c : word) {
      if (at_end()) fail_at_peek("EOF while parsing a value");
      if (peek() != c) fail_at_peek("expected ident");
      bump();
    }
  }

  // Checks the JSON grammar by hand first, then converts the accepted span. std::from_chars alone
  // would be too lenient, since it takes forms such as `012` or `1.` that JSON forbids.
  json read_number() {
    std::size_t start = pos_;
    bool negative = false;
    bool integral = true;
    if (peek() == '-') {
      negative = true;
      bump();
    }
    auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    if (!digit()) fail_at_peek("invalid number");
    // A leading zero must stand alone in the whole part: `0.5` passes, `05` fails at the 5.
    if (peek() == '0') {
      bump();
      if (digit()) fail_at_peek("invalid number");
    } else {
      while (digit()) bump();
    }
    if (!at_end() && peek() == '.') {
      // A fraction or an exponent makes the number a double whatever its value, so `1e2` is not an
      // integer.
      integral = false;
      bump();
      if (!digit()) fail_at_peek("invalid number");
      while (digit()) bump();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      bump();
      if (!at_end() && (peek() == '+' || peek() == '-')) bump();
      if (!digit()) fail_at_peek("invalid number");
      while (digit()) bump();
    }
    std::string_view text = in_.substr(start, pos_ - start);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (integral) {
      // The sign decides the stored type, int64 or uint64, and read_level() and describe() depend
      // on that distinction.
      if (negative) {
        std::int64_t v;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) return json(v);
      } else {
        std::uint64_t v;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) return json(v);
      }
      // Integers beyond 64 bits are held as doubles.
    }
    // Reached by fractions, exponents and integers that did not fit: 18446744073709551615 is still
    // stored exactly, while 18446744073709551616 becomes a double.
    double d;
    auto r = std::from_chars(first, last, d);
    // std::from_chars reports too large and too small with the same code, so underflows() tells
    // them apart: `1e-400` becomes zero, `1e400` is refused below.
    if (r.ec == std::errc::result_out_of_range && r.ptr == last && underflows(text)) {
      // Too small for a double, yet valid JSON: the nearest double is zero.
      return json(negative ? -0.0 : 0.0);
    }
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) fail_here("number out of range");
    return json(d);
  }

  // Whether a well-formed number that is out of a double's range is so
  // because it is too close to zero rather than too large: its decimal
  // magnitude (the position of its first significant digit plus its
  // exponent) is below zero.
  static bool underflows(std::string_view text) {
    // The sign has no bearing on the magnitude. Traced: `0.001e-400` has two zeros before its
    // first digit, so -2 plus -400 is -402 and it underflows; `123e400` has three whole digits, so
    // 3 plus 400 is 403 and it does not.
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
    // The grammar forbids leading zeros, so a whole part other than "0" starts with a significant
    // digit and its length is the magnitude.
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
        // Clamping at each digit keeps the product small enough for 64 bits, however many digits
        // the exponent has.
        exponent = std::min(kClamp, exponent * 10 + (c - '0'));
      }
      if (negative_exponent) exponent = -exponent;
    }
    return magnitude + exponent < 0;
  }

  // Reads exactly four hex digits, in either case, and leaves the position after them. `00e9`
  // builds up as 0, 0, 14, 14 * 16 + 9 = 233.
  unsigned read_hex4() {
    unsigned value = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) fail_at_peek("EOF while parsing a string");
      char c = peek();
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        fail_at_peek("invalid escape");
      }
      value = value * 16 + d;
      bump();
    }
    return value;
  }

  // Expects a code point that is not a surrogate, which read_string() ensures by combining or
  // refusing them. Example: U+20AC takes the three-byte branch and gives E2 82 AC.
  static void append_utf8(std::string& out, char32_t cp) {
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

  // Expects the position to be on the opening quote. Each round takes one plain run, then either
  // the closing quote or one escape, and returns the decoded text without its quotes.
  std::string read_string() {
    bump();  // opening quote
    std::string out;
    for (;;) {
      // Copy the plain run up to the next quote, backslash or control byte at once.
      std::size_t run = pos_;
      while (run < in_.size()) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative and pass for
        // control bytes.
        auto c = static_cast<unsigned char>(in_[run]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++run;
      }
      if (run > pos_) {
        std::string_view plain = in_.substr(pos_, run - pos_);
        // Checking run by run is enough, because a run ends at an ASCII byte or at the end of
        // input, neither of which can lie inside a valid multi-byte sequence.
        if (std::size_t good = text::valid_utf8_prefix(plain); good != plain.size()) {
          // Point at the first byte that breaks the encoding.
          column_ += good;
          pos_ += good;
          fail_at_peek("invalid unicode code point");
        }
        out.append(plain);
        column_ += plain.size();  // no line break can be inside a run
        pos_ = run;
      }
      if (at_end()) fail_at_peek("EOF while parsing a string");
      char c = peek();
      if (c == '"') {
        bump();
        return out;
      }
      if (c != '\\') fail_at_peek("control character (\\u0000-\\u001F) found while parsing a string");
      bump();
      if (at_end()) fail_at_peek("EOF while parsing a string");
      char e = peek();
      // The escape letter is consumed before it is judged, so fail_here() in the default case
      // points at that letter.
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
          char32_t cp = read_hex4();
          // A low surrogate is valid only as the second half of a pair, which the next branch
          // consumes itself; one met here has no first half.
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at_end() || peek() != '\\') fail_here("unexpected end of hex escape");
            bump();
            if (at_end() || peek() != 'u') fail_at_peek("unexpected end of hex escape");
            bump();
            char32_t low = read_hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail_here("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: fail_here("invalid escape");
      }
    }
  }

  std::string_view in_;
  // Offset of the next byte to read. It moves together with line_ and column_ in bump();
  // read_string() advances pos_ and column_ directly, which is valid because a plain run holds no
  // line break.
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
};

std::string debug_quoted(std::string_view s) {
  std::string out;
  json_text::append_string(out, s);
  return out;
}

std::string meta_text(const json& meta) {
  std::string out;
  json_text::append_value(out, meta);
  return out;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug: return "Debug";
    case Level::Info: return "Info";
    case Level::Warning: return "Warning";
    case Level::Error: return "Error";
  }
  // Reached by a Level value outside the four enumerators, which a cast can produce.
  return "Debug";
}

std::string JsonError::display() const { return fmt::format("{} at line {} column {}", description, line, column); }

std::string JsonError::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", debug_quoted(description), line, column);
}

Result<LogRequest, JsonError> LogRequest::from_json(std::string_view bytes) { return Reader(bytes).read_request(); }

Result<LogRequest, GenericError> LogRequest::parse(std::string_view format, std::string_view payload) {
  // The format is checked first, so a payload in another format is not parsed at all.
  if (format != "j") return GenericError("Unknown format");
  auto request = from_json(payload);
  if (request) return std::move(*request);
  // The payload is quoted in full in the error text, so one that is not valid UTF-8 is replaced by
  // a fixed phrase to keep that text printable.
  std::string_view shown = text::is_utf8(payload) ? payload : std::string_view("_cannot read message_");
  return GenericError(fmt::format("Parsing message ({}) error: {}", shown, request.error().debug()));
}

std::string LogRequest::debug() const {
  return fmt::format("LogRequest {{ lvl: {}, log_t: {}, app: {}, meta: {}, msg: {} }}", level_name(lvl),
                     log_t.to_rfc3339(), debug_quoted(app), meta_text(meta), debug_quoted(msg));
}

std::string LogRequest::debug_pretty() const {
  // Doubled braces are fmt's escape for a literal one. Only the top-level fields get lines of
  // their own; `meta` is rendered by the same meta_text() call as in debug().
  return fmt::format("LogRequest {{\n    lvl: {},\n    log_t: {},\n    app: {},\n    meta: {},\n    msg: {},\n}}",
                     level_name(lvl), log_t.to_rfc3339(), debug_quoted(app), meta_text(meta), debug_quoted(msg));
}

}  // namespace varrow
