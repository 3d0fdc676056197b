#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/result.hpp"

namespace varrow {

// A failure of the JSON reader: what went wrong and where (line from 1, column
// counted in bytes from 1; 0 when the fault is at the very start of a line).
struct JsonError {
  std::string description;
  std::size_t line = 0;
  std::size_t column = 0;

  // "<description> at line L column C"
  std::string display() const;
  // Error("<description>", line: L, column: C)
  std::string debug() const;
};

// A strict JSON reader over a byte buffer that knows where it is: every
// failure carries the line (from 1) and the column (bytes into the line, the
// offending byte included) at which it was found. It reads plain values
// whole, and objects and arrays also member by member, so that a caller can
// map a document onto its own type and place its own failures at the point
// of the input where they arise.
//
// Error contract: no member throws for any input; every failure is a returned
// JsonError, after which the reader's position is unspecified.
class JsonReader {
 public:
  // Deeper input is refused before it can exhaust the stack.
  static constexpr std::size_t kMaxDepth = 128;

  explicit JsonReader(std::string_view input) : in_(input) {}

  bool at_end() const { return pos_ >= in_.size(); }
  // The next byte; only when not at_end().
  char peek() const { return in_[pos_]; }
  void skip_whitespace();

  // A failure at the byte about to be read (at the end of the input: just
  // after the last byte).
  JsonError error_at_next(std::string description) const;
  // A failure in what was just read (its last byte).
  JsonError error_here(std::string description) const;

  // Any value; `depth` is the number of containers around it. The next byte
  // must not be white space.
  Result<nlohmann::json, JsonError> read_value(std::size_t depth);
  // A string; the next byte must be its opening quote.
  Result<std::string, JsonError> read_string();

  // An object member by member; the next byte must be its '{':
  //
  //   auto more = reader.begin_object();
  //   for (; more && *more; more = reader.next_member()) {
  //     auto key = reader.read_key();  ...  reader.read_colon();  ...value...
  //   }
  //   if (!more) return more.error();
  //
  // begin_object consumes the '{' and yields whether a member follows (an
  // empty object is read to its '}'); next_member reads what follows a
  // member's value and yields whether another member follows (after ',') or
  // the object ended (its '}' read). Both leave the reader at the next
  // member's first byte.
  Result<bool, JsonError> begin_object();
  Result<std::string, JsonError> read_key();
  // The ':' between a key and its value, with the white space around it.
  Result<void, JsonError> read_colon();
  Result<bool, JsonError> next_member();

  // An array element by element, like an object: the next byte must be its
  // '['; the element's value is read between the calls.
  Result<bool, JsonError> begin_array();
  Result<bool, JsonError> next_element();

 private:
  void bump();
  Result<void, JsonError> expect(char c, const char* description);
  Result<void, JsonError> read_literal(std::string_view word);
  Result<nlohmann::json, JsonError> read_number();
  Result<nlohmann::json, JsonError> read_object(std::size_t depth);
  Result<nlohmann::json, JsonError> read_array(std::size_t depth);
  Result<char32_t, JsonError> read_hex4();
  // What follows an object member or an array element, which ends with `close`.
  Result<bool, JsonError> next_item(char close, const char* eof_description, const char* expected_description);

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
};

}  // namespace varrow
