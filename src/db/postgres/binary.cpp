/*
 * Translates between C++ values and the binary form PostgreSQL uses for parameters and results.
 * Decoders of numbers and instants share one length-checked big-endian reader, and the instant
 * decoder then shifts the count from PostgreSQL's epoch to Unix's. Encoders append to the caller's
 * string and leave what is already there, so several values can be built up in one buffer. A
 * failed array encoding can leave a partial value behind, which the caller must discard.
 */
#include "db/postgres/binary.hpp"

#include <limits>

#include <fmt/format.h>

#include "model/json_text.hpp"

namespace varrow::db::postgres {

std::string type_name(TypeOid type) {
  switch (type) {
    case oid::boolean: return "bool";
    case oid::int8: return "int8";
    case oid::int2: return "int2";
    case oid::int4: return "int4";
    case oid::text: return "text";
    case oid::json: return "json";
    case oid::float4: return "float4";
    case oid::float8: return "float8";
    case oid::bpchar: return "bpchar";
    case oid::varchar: return "varchar";
    case oid::timestamp: return "timestamp";
    case oid::timestamptz: return "timestamptz";
    case oid::numeric: return "numeric";
    case oid::jsonb: return "jsonb";
    case oid::text_array: return "_text";
    case oid::varchar_array: return "_varchar";
    // Array types without a case above land here too: oid::int2_array gives "oid 1005".
    default: return fmt::format("oid {}", type);
  }
}

namespace binary {
namespace {

// The jsonb binary form starts with its format version; 1 is the only one.
constexpr char kJsonbVersion = 1;

template <class Int>
Result<Int, std::string> read_big_endian(std::string_view bytes, const char* name) {
  if (bytes.size() != sizeof(Int)) {
    return fmt::format("invalid {} value: {} bytes instead of {}", name, bytes.size(), sizeof(Int));
  }
  std::uint64_t v = 0;
  // The cast to an unsigned byte matters where char is signed: a byte such as 0xFE would otherwise
  // widen to a negative number and set all the higher bits of v.
  for (char c : bytes) v = (v << 8) | static_cast<std::uint8_t>(c);
  // The narrowing restores the sign: the int2 bytes FF FE gather to 65534, which becomes -2.
  return static_cast<Int>(v);
}

template <class Int>
void write_big_endian(std::string& out, Int value) {
  auto v = static_cast<std::make_unsigned_t<Int>>(value);
  // Most significant byte first: the int2 258 gives 01 at shift 8, then 00000010 at shift 0. The
  // counter is signed because the loop ends by going below zero.
  for (int shift = (sizeof(Int) - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
}

}  // namespace

Result<std::int16_t, std::string> read_int2(std::string_view bytes) {
  return read_big_endian<std::int16_t>(bytes, "int2");
}

Result<std::int64_t, std::string> read_int8(std::string_view bytes) {
  return read_big_endian<std::int64_t>(bytes, "int8");
}

Result<DateTime, std::string> read_timestamptz(std::string_view bytes) {
  auto micros = read_big_endian<std::int64_t>(bytes, "timestamptz");
  if (!micros) return micros.error();
  // 'infinity' and '-infinity' are the extreme integers; they and any other
  // value beyond the Unix-epoch range name no instant.
  std::int64_t unix_micros = 0;
  // The minimum needs its own test: adding the positive epoch offset to it does not overflow, so
  // it would pass as an ordinary instant. A stored 0 becomes 946'684'800'000'000, the start of
  // 2000.
  if (*micros == std::numeric_limits<std::int64_t>::max() || *micros == std::numeric_limits<std::int64_t>::min() ||
      __builtin_add_overflow(*micros, kPostgresEpochUnixMicros, &unix_micros)) {
    return std::string("timestamptz value out of range");
  }
  return DateTime::from_unix_micros(unix_micros);
}

Result<std::string_view, std::string> read_json_text(TypeOid type, std::string_view bytes) {
  using Out = Result<std::string_view, std::string>;
  if (type == oid::json) return Out(boost::system::in_place_value, bytes);
  if (type != oid::jsonb)
    return Out(boost::system::in_place_error, fmt::format("{} is not a JSON type", type_name(type)));
  // The emptiness test must come first, as front() needs a byte. The view returned below points
  // into `bytes` and is valid only as long as that buffer.
  if (bytes.empty() || bytes.front() != kJsonbVersion) {
    return Out(boost::system::in_place_error, "unsupported jsonb version");
  }
  return Out(boost::system::in_place_value, bytes.substr(1));
}

void write_int2(std::string& out, std::int16_t value) { write_big_endian(out, value); }

void write_int8(std::string& out, std::int64_t value) { write_big_endian(out, value); }

Result<void, std::string> write_timestamptz(std::string& out, const DateTime& value) {
  std::int64_t micros = 0;
  std::int64_t since_2000 = 0;
  // Each step is checked in turn, and nothing is appended unless all succeed. For example,
  // 946'684'801 s and 1'999 ns make 946'684'801'000'001, then 1'000'001 since 2000.
  if (__builtin_mul_overflow(value.unix_seconds(), std::int64_t{1'000'000}, &micros) ||
      __builtin_add_overflow(micros, static_cast<std::int64_t>(value.nanos() / 1000), &micros) ||
      __builtin_sub_overflow(micros, kPostgresEpochUnixMicros, &since_2000)) {
    return std::string("date-time out of the range of timestamptz");
  }
  write_big_endian(out, since_2000);
  return {};
}

void write_json_text(std::string& out, TypeOid type, std::string_view text) {
  if (type == oid::jsonb) out.push_back(kJsonbVersion);
  out.append(text);
}

bool write_json_value(std::string& out, TypeOid type, const nlohmann::json& value) {
  // Goes in ahead of the dump, so for jsonb this byte stays in `out` even when the dump fails.
  if (type == oid::jsonb) out.push_back(kJsonbVersion);
  return json_text::append_dump(out, value);
}

Result<void, std::string> write_text_array(std::string& out, TypeOid element, std::span<const std::string> items) {
  constexpr std::int32_t kLowerBound = 1;
  constexpr std::int32_t kNoNulls = 0;
  if (items.empty()) {
    // Zero dimensions: the empty array, equal to '{}'.
    write_big_endian<std::int32_t>(out, 0);
    write_big_endian<std::int32_t>(out, kNoNulls);
    write_big_endian<std::int32_t>(out, static_cast<std::int32_t>(element));
    return {};
  }
  if (items.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::string("array has too many elements");
  }
  // Header of five int32s: dimensions, null flag, element type, count, lower bound. One item "ab"
  // thus takes 20 bytes, plus 4 for its length and 2 for its text.
  write_big_endian<std::int32_t>(out, 1);
  write_big_endian<std::int32_t>(out, kNoNulls);
  write_big_endian<std::int32_t>(out, static_cast<std::int32_t>(element));
  write_big_endian<std::int32_t>(out, static_cast<std::int32_t>(items.size()));
  write_big_endian<std::int32_t>(out, kLowerBound);
  for (const auto& item : items) {
    // Checked item by item, so on failure the header and the earlier items remain in `out`.
    if (item.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      return std::string("array element too long");
    }
    write_big_endian<std::int32_t>(out, static_cast<std::int32_t>(item.size()));
    out.append(item);
  }
  return {};
}

Result<ArrayWriter, std::string> ArrayWriter::start(std::string& out, TypeOid element, std::size_t count) {
  constexpr std::int32_t kLowerBound = 1;
  constexpr std::int32_t kNoNulls = 0;
  if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::string("array has too many elements");
  }
  // With no elements the header ends after the element type, 12 bytes in all; count and lower
  // bound exist only per dimension.
  write_big_endian<std::int32_t>(out, count == 0 ? 0 : 1);
  write_big_endian<std::int32_t>(out, kNoNulls);
  write_big_endian<std::int32_t>(out, static_cast<std::int32_t>(element));
  if (count != 0) {
    write_big_endian<std::int32_t>(out, static_cast<std::int32_t>(count));
    write_big_endian<std::int32_t>(out, kLowerBound);
  }
  // The writer keeps a pointer to `out`, which must outlive it, and does not remember `count`.
  return ArrayWriter(out);
}

Result<void, std::string> ArrayWriter::frame(std::size_t length_at) {
  // The 4 is the placeholder element() reserved at length_at: if that is 20 and `out` has grown to
  // 30, the element is 6 bytes long.
  const std::size_t length = out_->size() - length_at - 4;
  if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    // Removes the placeholder and the element, but the header still states the full count.
    out_->resize(length_at);
    return std::string("array element too long");
  }
  std::string be;
  write_big_endian<std::int32_t>(be, static_cast<std::int32_t>(length));
  // Overwrites four bytes with four, so the element behind them does not move.
  out_->replace(length_at, 4, be);
  return {};
}

}  // namespace binary
}  // namespace varrow::db::postgres
