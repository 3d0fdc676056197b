#pragma once

// PostgreSQL's binary wire format for the types the store reads and writes.
// Every decoder takes the bytes of one non-NULL value exactly as the server
// sent them and checks their length: a value from the database is outside
// input like any other.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "model/date_time.hpp"
#include "model/result.hpp"

namespace varrow::db::postgres {

// The type OIDs of PostgreSQL's built-in types (pg_type.oid; fixed across versions).
using TypeOid = unsigned int;
namespace oid {
inline constexpr TypeOid unspecified = 0;  // the server infers the type
inline constexpr TypeOid boolean = 16;
inline constexpr TypeOid int8 = 20;
inline constexpr TypeOid int2 = 21;
inline constexpr TypeOid int4 = 23;
inline constexpr TypeOid text = 25;
inline constexpr TypeOid json = 114;
inline constexpr TypeOid float4 = 700;
inline constexpr TypeOid float8 = 701;
inline constexpr TypeOid bpchar = 1042;
inline constexpr TypeOid varchar = 1043;
inline constexpr TypeOid timestamp = 1114;
inline constexpr TypeOid timestamptz = 1184;
inline constexpr TypeOid numeric = 1700;
inline constexpr TypeOid jsonb = 3802;
inline constexpr TypeOid text_array = 1009;
inline constexpr TypeOid varchar_array = 1015;
inline constexpr TypeOid int2_array = 1005;
inline constexpr TypeOid timestamptz_array = 1185;
inline constexpr TypeOid jsonb_array = 3807;
}  // namespace oid

// The SQL name of a type for messages ("int2", "timestamptz"), or "oid N".
std::string type_name(TypeOid type);

// The types whose binary form is the UTF-8 text itself.
inline bool is_text_type(TypeOid type) { return type == oid::text || type == oid::varchar; }
inline bool is_json_type(TypeOid type) { return type == oid::json || type == oid::jsonb; }

namespace binary {

// Microseconds between the Unix epoch and PostgreSQL's, 2000-01-01 00:00:00 UTC.
inline constexpr std::int64_t kPostgresEpochUnixMicros = 946'684'800'000'000;

// Decoders; the error is a description of the fault.
Result<std::int16_t, std::string> read_int2(std::string_view bytes);
Result<std::int64_t, std::string> read_int8(std::string_view bytes);
// A timestamptz as an instant at offset zero. The infinities have no date-time.
Result<DateTime, std::string> read_timestamptz(std::string_view bytes);
// The JSON text of a json (the text itself) or jsonb (a version byte, then the text) value.
Result<std::string_view, std::string> read_json_text(TypeOid type, std::string_view bytes);

// Encoders append the value's binary form to `out`.
void write_int2(std::string& out, std::int16_t value);
void write_int8(std::string& out, std::int64_t value);
// Digits below the microsecond are dropped (toward the past), as the column
// keeps microseconds. Fails only for instants no timestamptz can hold.
Result<void, std::string> write_timestamptz(std::string& out, const DateTime& value);
// `text` in the form of a json or jsonb parameter.
void write_json_text(std::string& out, TypeOid type, std::string_view text);
// `value` in the form of a json or jsonb parameter, as nlohmann writes it.
// False where a string holds invalid UTF-8 (what is appended is then of no use).
bool write_json_value(std::string& out, TypeOid type, const nlohmann::json& value);
inline constexpr std::string_view kJsonNotUtf8 = "cannot write the JSON value: a string is not valid UTF-8";
// A one-dimensional array of texts (lower bound 1, no NULLs) whose elements
// have type `element`; an empty list is the empty array '{}'. Fails for an
// element longer than the wire format can state.
Result<void, std::string> write_text_array(std::string& out, TypeOid element, std::span<const std::string> items);

// Writes a one-dimensional array of `count` non-NULL elements (lower bound
// 1): the header at construction, then each element through element(), which
// frames what its writer appends. Exactly `count` elements must follow.
class ArrayWriter {
 public:
  // Fails for more elements than the wire format can state.
  static Result<ArrayWriter, std::string> start(std::string& out, TypeOid element, std::size_t count);

  // `write(out)` appends one element's binary form. Fails when it is longer
  // than the wire format can state.
  template <class Write>
  Result<void, std::string> element(Write&& write) {
    const std::size_t length_at = out_->size();
    out_->append(4, '\0');
    write(*out_);
    return frame(length_at);
  }

 private:
  explicit ArrayWriter(std::string& out) : out_(&out) {}
  Result<void, std::string> frame(std::size_t length_at);

  std::string* out_;
};

}  // namespace binary
}  // namespace varrow::db::postgres
