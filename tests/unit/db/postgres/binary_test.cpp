// PostgreSQL binary values and typed parameters, without a server.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/postgres/binary.hpp"
#include "db/postgres/param_writer.hpp"

using namespace varrow;
using namespace varrow::db::postgres;
using namespace std::string_literals;

namespace {

// Unwraps the parsed value so the case tables can hold plain text. Text that does not parse
// throws, which gtest reports as a failure of the running test.
DateTime parse_time(const char* text) {
  auto parsed = DateTime::parse(text);
  if (!parsed) throw std::runtime_error(parsed.error());
  return *parsed;
}

// Gives the eight wire bytes of a value. The timestamp tests use it too, because a timestamptz
// travels as a 64-bit count.
std::string int8_bytes(std::int64_t value) {
  std::string out;
  binary::write_int8(out, value);
  return out;
}

}  // namespace

TEST(PgBinary, IntegersAreBigEndianAndRoundTrip) {
  // All eight bytes differ, so a swapped or lost byte shows up in the comparison.
  EXPECT_EQ(int8_bytes(0x0102030405060708), "\x01\x02\x03\x04\x05\x06\x07\x08"s);
  std::string two;
  binary::write_int2(two, 0x0102);
  EXPECT_EQ(two, "\x01\x02"s);

  // Zero, minus one and the two limits exercise the sign bit and the all-ones pattern, where a
  // mistake in shifting or sign handling would appear.
  for (std::int16_t v : {std::int16_t{0}, std::int16_t{-1}, std::int16_t{3}, std::numeric_limits<std::int16_t>::min(),
                         std::numeric_limits<std::int16_t>::max()}) {
    std::string bytes;
    binary::write_int2(bytes, v);
    auto back = binary::read_int2(bytes);
    // An assertion rather than an expectation, because the next line dereferences the result.
    ASSERT_TRUE(back) << v;
    EXPECT_EQ(*back, v);
  }
  for (std::int64_t v : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{70}, std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max()}) {
    auto back = binary::read_int8(int8_bytes(v));
    ASSERT_TRUE(back) << v;
    EXPECT_EQ(*back, v);
  }
}

TEST(PgBinary, ValuesOfTheWrongLengthAreRefused) {
  EXPECT_FALSE(binary::read_int2(""));
  EXPECT_FALSE(binary::read_int2("\x01"s));
  // The s suffix keeps the zero bytes. As a plain C string this literal would end at its first
  // byte and repeat the empty case above.
  EXPECT_FALSE(binary::read_int2("\x00\x00\x01"s));
  // Four bytes would be a well-formed int4; the int8 reader must refuse them rather than widen
  // them.
  EXPECT_FALSE(binary::read_int8("\x00\x00\x00\x01"s));
  EXPECT_FALSE(binary::read_timestamptz("\x00\x00\x00\x00\x00\x00\x01"s));
}

TEST(PgBinary, TimestamptzCountsMicrosecondsFromTheYear2000) {
  // 2021-03-04T09:00:00Z is 1614848400 s after the Unix epoch, 946684800 s of
  // which lie before 2000-01-01.
  constexpr std::int64_t k2021 = (1'614'848'400LL - 946'684'800LL) * 1'000'000;
  // The text in written is parsed and encoded, micros is the count expected on the wire, and
  // read_back is the text after decoding. For example, 10:00 at +01:00 is 09:00 UTC, which is
  // 668163600 s after 2000-01-01, so the count is 668163600000000.
  struct Case {
    const char* written;
    std::int64_t micros;
    const char* read_back;
  } cases[] = {
      {"2000-01-01T00:00:00Z", 0, "2000-01-01T00:00:00+00:00"},
      {"1999-12-31T23:59:59.999999Z", -1, "1999-12-31T23:59:59.999999+00:00"},
      {"2021-03-04T10:00:00+01:00", k2021, "2021-03-04T09:00:00+00:00"},
      {"2021-03-04T09:00:00.120Z", k2021 + 120'000, "2021-03-04T09:00:00.120+00:00"},
      // Digits below the microsecond are dropped.
      {"2021-03-04T09:00:00.1234569Z", k2021 + 123'456, "2021-03-04T09:00:00.123456+00:00"},
      {"1970-01-01T00:00:00Z", -946'684'800'000'000, "1970-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    std::string bytes;
    ASSERT_TRUE(binary::write_timestamptz(bytes, parse_time(c.written))) << c.written;
    // The bytes are checked against a count worked out separately, since an error shared by writer
    // and reader would cancel out in a round trip.
    EXPECT_EQ(bytes, int8_bytes(c.micros)) << c.written;
    auto back = binary::read_timestamptz(bytes);
    ASSERT_TRUE(back) << c.written;
    // The case of -1 microsecond needs rounding towards the past: it must borrow from the whole
    // second and give 23:59:59.999999 of the day before, not midnight.
    EXPECT_EQ(back->to_rfc3339(), c.read_back);
    // The wire value holds an instant without its offset, so the +01:00 of the third case cannot
    // come back.
    EXPECT_EQ(back->offset_seconds(), 0);
  }
}

TEST(PgBinary, InfiniteTimestampsHaveNoDateTime) {
  // PostgreSQL sends infinity as the largest int64 and -infinity as the smallest. Read as ordinary
  // counts they would turn into meaningless dates.
  EXPECT_FALSE(binary::read_timestamptz(int8_bytes(std::numeric_limits<std::int64_t>::max())));
  EXPECT_FALSE(binary::read_timestamptz(int8_bytes(std::numeric_limits<std::int64_t>::min())));
}

TEST(PgBinary, JsonbCarriesAVersionByteAndJsonDoesNot) {
  auto json = binary::read_json_text(oid::json, R"({"a":1})");
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"a":1})");
  const std::string stored = "\x01{\"a\":1}"s;  // the view points into it
  auto jsonb = binary::read_json_text(oid::jsonb, stored);
  ASSERT_TRUE(jsonb);
  EXPECT_EQ(*jsonb, R"({"a":1})");
  // The text after the version byte is valid JSON, so the refusal here comes from the version
  // alone. The empty value below lacks even that byte.
  EXPECT_FALSE(binary::read_json_text(oid::jsonb, "\x02{}"s));
  EXPECT_FALSE(binary::read_json_text(oid::jsonb, ""));

  std::string out;
  // This is the JSON value null, four letters of text, and not an SQL NULL.
  binary::write_json_text(out, oid::jsonb, "null");
  EXPECT_EQ(out, "\x01null"s);
  out.clear();
  binary::write_json_text(out, oid::json, "null");
  EXPECT_EQ(out, "null");
}

TEST(PgBinary, TextArraysUseTheOneDimensionalLayout) {
  // The empty second item must be written as an element of length 0, which is distinct from a NULL
  // element, marked by length -1.
  const std::vector<std::string> items{"ab", ""};
  std::string out;
  // The element type bytes 04 13 are 4 * 256 + 19 = 1043, the OID of varchar. In the expected
  // bytes "ab" stands in a literal of its own, because a hex escape directly before it would
  // swallow both letters as further digits.
  ASSERT_TRUE(binary::write_text_array(out, oid::varchar, items));
  // dimensions, has-nulls flag, element type, then length and lower bound of
  // the dimension, then each element with its length.
  EXPECT_EQ(out,
            "\x00\x00\x00\x01"
            "\x00\x00\x00\x00"
            "\x00\x00\x04\x13"
            "\x00\x00\x00\x02"
            "\x00\x00\x00\x01"
            "\x00\x00\x00\x02"
            "ab"
            "\x00\x00\x00\x00"s);

  // An empty array has zero dimensions, so the length and lower bound are left out and just the
  // three four-byte header fields remain, 12 bytes in all.
  out.clear();
  ASSERT_TRUE(binary::write_text_array(out, oid::varchar, {}));
  EXPECT_EQ(out, "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x04\x13"s);
}

TEST(PgParams, EachValueGoesOnlyIntoAParameterOfItsOwnType) {
  // The write member is a plain function pointer, so the lambdas in the table cannot capture
  // anything.
  struct Case {
    const char* name;
    std::vector<TypeOid> types;
    void (*write)(ParamWriter&);
    const char* failure;  // nullptr: accepted
  } cases[] = {
      {"level into int2", {oid::int2}, [](ParamWriter& w) { w.level(Level::Warning); }, nullptr},
      {"level into int4",
       {oid::int4},
       [](ParamWriter& w) { w.level(Level::Warning); },
       "cannot write Level to parameter $1 of type int4"},
      {"level into int8",
       {oid::int8},
       [](ParamWriter& w) { w.level(Level::Info); },
       "cannot write Level to parameter $1 of type int8"},
      {"text into varchar", {oid::varchar}, [](ParamWriter& w) { w.text("x"); }, nullptr},
      {"text into int8",
       {oid::text, oid::int8},
       [](ParamWriter& w) {
         // The first text fits $1, so the message must name $2. This shows that the parameter
         // number follows the order of the calls.
         w.text("x");
         w.text("y");
       },
       "cannot write a text to parameter $2 of type int8"},
      {"date-time into timestamp",
       {oid::timestamp},
       [](ParamWriter& w) { w.timestamptz(DateTime::from_unix_micros(0)); },
       "cannot write a date-time to parameter $1 of type timestamp"},
      {"json into text",
       {oid::text},
       [](ParamWriter& w) { w.json(nlohmann::json::object()); },
       "cannot write a JSON value to parameter $1 of type text"},
      {"too few values",
       {oid::int8, oid::text},
       [](ParamWriter& w) { w.int8(1); },
       "statement has 2 parameters, got 1 values"},
      {"too many values",
       {oid::int8},
       [](ParamWriter& w) {
         // The first value fills the single slot, and the second has no parameter left to go to.
         w.int8(1);
         w.int8(2);
       },
       "statement has 1 parameters, got more values"},
  };
  for (const auto& c : cases) {
    ParamWriter writer(c.types);
    c.write(writer);
    // The write calls give no result that is checked here; a mismatch comes out of finish, which
    // is called on an rvalue and ends the writer's use. A shortage of values can be known no
    // earlier than this.
    auto params = std::move(writer).finish();
    if (c.failure == nullptr) {
      EXPECT_TRUE(params) << c.name;
    } else {
      ASSERT_FALSE(params) << c.name;
      EXPECT_EQ(params.error().kind, db::ErrorKind::Unknown) << c.name;
      EXPECT_EQ(params.error().message, c.failure) << c.name;
    }
  }
}

TEST(PgParams, ValuesAreEncodedForTheTypeTheServerChose) {
  // The order of the types must match the order of the writes below, since each write takes the
  // next position.
  const std::vector<TypeOid> types{oid::int2, oid::json, oid::jsonb, oid::int8, oid::varchar_array, oid::text};
  ParamWriter writer(types);
  writer.level(Level::Error);
  // The same value is written twice, to a json and then to a jsonb parameter, so the differing
  // bytes below come from the parameter type alone.
  writer.json(nlohmann::json{{"k", "v"}});
  writer.json(nlohmann::json{{"k", "v"}});
  // An absent value still takes up its position; without that, the array after it would meet the
  // int8 parameter.
  writer.int8(std::nullopt);
  writer.text_array(std::vector<std::string>{});
  writer.text("line\nbreak");
  auto params = std::move(writer).finish();
  ASSERT_TRUE(params);
  ASSERT_EQ(params->size(), types.size());
  EXPECT_EQ(params->value(0), "\x00\x03"s);
  EXPECT_EQ(params->value(1), R"({"k":"v"})");
  EXPECT_EQ(params->value(2), "\x01{\"k\":\"v\"}"s);
  EXPECT_FALSE(params->value(3).has_value());
  EXPECT_EQ(params->value(4)->size(), 12u);  // the empty array
  EXPECT_EQ(params->value(5), "line\nbreak");
}

TEST(PgParams, AJsonStringWithInvalidUtf8IsRefusedNotMended) {
  const std::vector<TypeOid> types{oid::jsonb};
  ParamWriter writer(types);
  // The byte ff cannot occur in UTF-8. The JSON library accepts it when the string value is built
  // and objects when the value is serialized, so the error belongs to the write.
  writer.json(nlohmann::json("\xff"s));
  auto params = std::move(writer).finish();
  ASSERT_FALSE(params);
  EXPECT_NE(params.error().message.find("cannot write the JSON value"), std::string::npos);
}
