/*
 * Turns a JSON body into a LogRequest and renders a request as debug text. RequestReader drives
 * one JsonReader through the input, choosing the object or array form by the first character; both
 * forms fill the request through read_field, so a value is checked the same way in either.
 * Failures travel up as JsonError values and the first one ends the read. LogRequest::parse adds
 * the format check and wraps such a failure, with the payload, into a GenericError.
 */
#include "model/log_request.hpp"

#include <utility>

#include <fmt/format.h>

#include "model/json_reader.hpp"
#include "model/json_text.hpp"
#include "model/text.hpp"

namespace varrow {
namespace {

using nlohmann::json;

// The order here must match the Field enumerators, which index this table and also serve as
// element positions in the array form: element 2 is kApp, named `app`. Reordering one without the
// other would put values into the wrong fields.
constexpr const char* kFields[] = {"lvl", "log_t", "app", "meta", "msg"};
enum Field { kLvl = 0, kLogT, kApp, kMeta, kMsg, kFieldCount };

// How a value that has the wrong type or range is named in a failure text.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_float: {
      std::string text = fmt::format("{}", value.get<double>());
      // A double such as 3.0 formats as `3` and gets `.0` so that it does not look like an
      // integer. The `n` in the search set keeps `nan` and `inf` as they are.
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case json::value_t::string: {
      std::string quoted;
      json_text::append_string(quoted, value.get_ref<const std::string&>());
      return "string " + quoted;
    }
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// Maps a JSON document onto a LogRequest while reading it, so that a field of
// the wrong type or range is reported where it stands in the input.
class RequestReader {
 public:
  explicit RequestReader(std::string_view input) : json_(input) {}

  Result<LogRequest, JsonError> read() {
    json_.skip_whitespace();
    // Tested before read_request_value, which peeks at the next character and so needs one to be
    // there.
    if (json_.at_end()) return json_.error_at_next("EOF while parsing a value");
    auto request = read_request_value();
    if (!request) return request;
    json_.skip_whitespace();
    if (!json_.at_end()) return json_.error_at_next("trailing characters");
    return request;
  }

 private:
  Result<LogRequest, JsonError> read_request_value() {
    if (json_.peek() == '{') return read_object_form();
    if (json_.peek() == '[') return read_array_form();
    // The value is read whole so that the message can name it; a syntax error inside it is
    // therefore reported in place of the wrong type.
    auto other = json_.read_value(0);
    if (!other) return other.error();
    return json_.error_here(fmt::format("invalid type: {}, expected struct LogRequest", describe(*other)));
  }

  Result<LogRequest, JsonError> read_object_form() {
    LogRequest request;
    bool seen[kFieldCount] = {};
    auto more = json_.begin_object();
    // The loop ends both on a failure and at the closing brace; the test of `more` after it tells
    // the two apart.
    for (; more && *more; more = json_.next_member()) {
      auto key = json_.read_key();
      if (!key) return key.error();
      int field = -1;
      for (int f = 0; f < kFieldCount; ++f) {
        if (*key == kFields[f]) field = f;
      }
      // Reported at the key, before its value is read.
      if (field >= 0 && seen[field]) return json_.error_here(fmt::format("duplicate field `{}`", *key));
      if (auto colon = json_.read_colon(); !colon) return colon.error();
      if (field < 0) {
        // Unknown keys are skipped, but must still be JSON.
        if (auto skipped = json_.read_value(1); !skipped) return skipped.error();
        // Unknown keys are not recorded in `seen`, so a repeated unknown key is no error.
        continue;
      }
      seen[field] = true;
      if (auto read = read_field(request, static_cast<Field>(field)); !read) return read.error();
    }
    if (!more) return more.error();
    // `lvl` and `meta` may be absent and keep the defaults of LogRequest. With several fields
    // missing, the first in this list is named, so `{}` reports `log_t`.
    for (Field required : {kLogT, kApp, kMsg}) {
      if (!seen[required]) return json_.error_here(fmt::format("missing field `{}`", kFields[required]));
    }
    return request;
  }

  Result<LogRequest, JsonError> read_array_form() {
    LogRequest request;
    std::size_t count = 0;
    auto more = json_.begin_array();
    for (; more && *more; more = json_.next_element()) {
      // Elements past the fifth are still parsed and counted, so that the length error can give
      // the full number: seven elements report length 7.
      if (count < kFieldCount) {
        if (auto read = read_field(request, static_cast<Field>(count)); !read) return read.error();
      } else if (auto skipped = json_.read_value(1); !skipped) {
        return skipped.error();
      }
      ++count;
    }
    if (!more) return more.error();
    if (count > kFieldCount) {
      return json_.error_here(fmt::format("invalid length {}, expected struct LogRequest with 5 elements", count));
    }
    // `lvl` and `meta` have defaults; the first missing required element is reported.
    for (Field required : {kLogT, kApp, kMsg}) {
      // The number reported is the index of the missing field, not the count read. Three elements
      // cover lvl, log_t and app, so msg is missing and the text says 4; an empty array says 1,
      // because lvl has a default.
      if (count <= static_cast<std::size_t>(required)) {
        return json_.error_here(
            fmt::format("invalid length {}, expected struct LogRequest with 5 elements", static_cast<int>(required)));
      }
    }
    return request;
  }

  Result<void, JsonError> read_field(LogRequest& request, Field field) {
    // Needed before read_text peeks at the next character.
    if (json_.at_end()) return json_.error_at_next("EOF while parsing a value");
    switch (field) {
      case kLvl: return assign(request.lvl, read_level());
      case kLogT: return assign(request.log_t, read_date_time());
      case kApp: return assign(request.app, read_text());
      case kMeta: return assign(request.meta, json_.read_value(1));
      case kMsg: return assign(request.msg, read_text());
      default: return {};
    }
  }

  // On failure the field keeps its former value and only the error is passed on, which gives the
  // branches of read_field one common return type.
  template <class T>
  static Result<void, JsonError> assign(T& field, Result<T, JsonError>&& value) {
    if (!value) return value.error();
    field = std::move(*value);
    return {};
  }

  Result<Level, JsonError> read_level() {
    auto value = json_.read_value(1);
    if (!value) return value.error();
    if (value->is_number_unsigned()) {
      auto n = value->get<std::uint64_t>();
      // Two ranges give two messages: 300 does not fit a u8, while 7 does but is no level and gets
      // the list of the four allowed numbers. The cast below relies on both tests.
      if (n > 255) return json_.error_here(fmt::format("invalid value: integer `{}`, expected u8", n));
      if (n > 3) {
        return json_.error_here(fmt::format("invalid value: {}, expected one of: {}, {}, {}, {}", n, 0, 1, 2, 3));
      }
      return static_cast<Level>(n);
    }
    // is_number_integer also holds for unsigned values, so this test has to follow the unsigned
    // one. Floating-point values pass both and end as a type error.
    if (value->is_number_integer()) {
      return json_.error_here(fmt::format("invalid value: integer `{}`, expected u8", value->get<std::int64_t>()));
    }
    return json_.error_here(fmt::format("invalid type: {}, expected u8", describe(*value)));
  }

  Result<std::string, JsonError> read_text() {
    if (json_.peek() == '"') return json_.read_string();
    auto other = json_.read_value(1);
    if (!other) return other.error();
    return json_.error_here(fmt::format("invalid type: {}, expected a string", describe(*other)));
  }

  Result<DateTime, JsonError> read_date_time() {
    auto text = read_text();
    if (!text) return text.error();
    auto parsed = DateTime::parse(*text);
    // The date parser's own error becomes the message, and the reader adds the place, which is by
    // then after the string.
    if (!parsed) return json_.error_here(parsed.error());
    return *parsed;
  }

  JsonReader json_;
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
  // Reached only by a value outside the four enumerators, which a cast from a number can produce.
  return "Debug";
}

Result<LogRequest, JsonError> LogRequest::from_json(std::string_view bytes) { return RequestReader(bytes).read(); }

Result<LogRequest, GenericError> LogRequest::parse(std::string_view format, std::string_view payload) {
  // The comparison is exact, so an empty format or `J` is refused before the payload is looked at.
  if (format != "j") return GenericError("Unknown format");
  auto request = from_json(payload);
  // The two Result types differ in their error, so the value is moved out into a new Result.
  if (request) return std::move(*request);
  // The payload goes into the error text, so one that is not valid UTF-8 is replaced by a fixed
  // phrase to keep that text valid.
  std::string_view shown = text::is_utf8(payload) ? payload : std::string_view("_cannot read message_");
  return GenericError(fmt::format("Parsing message ({}) error: {}", shown, request.error().debug()));
}

std::string LogRequest::debug() const {
  // Doubled braces are fmt's escape for a single one. debug_pretty repeats this field list, so a
  // change here belongs there too.
  return fmt::format("LogRequest {{ lvl: {}, log_t: {}, app: {}, meta: {}, msg: {} }}", level_name(lvl),
                     log_t.to_rfc3339(), debug_quoted(app), meta_text(meta), debug_quoted(msg));
}

std::string LogRequest::debug_pretty() const {
  return fmt::format("LogRequest {{\n    lvl: {},\n    log_t: {},\n    app: {},\n    meta: {},\n    msg: {},\n}}",
                     level_name(lvl), log_t.to_rfc3339(), debug_quoted(app), meta_text(meta), debug_quoted(msg));
}

}  // namespace varrow
