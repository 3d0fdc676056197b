/*
 * Checks how times, log records and metadata are turned into text. Records are written in two
 * ways, directly member by member and as a list through the generic JSON form, and the tests pin
 * both down to the byte before parsing them back to compare values. The last test holds the
 * hand-written metadata writer to the output of nlohmann's dump(), including the inputs it must
 * refuse.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "model/json_text.hpp"
#include "model/log_record.hpp"
#include "support/records.hpp"

using varrow::DateTime;
using varrow::Level;
using varrow::LogRecord;
using varrow::testing::direct_json;

namespace {

// 2021-03-04 09:00:00 UTC
constexpr std::int64_t kMarch4 = 1614848400;

// log_t is left unset, which is written as null. The half second in create_t is given in
// nanoseconds and comes out as ".500".
LogRecord example() {
  LogRecord r;
  r.id = 7;
  r.lvl = Level::Warning;
  r.create_t = DateTime::from_parts(kMarch4, 500'000'000);
  r.app = "web";
  r.meta = nlohmann::json::object();
  r.msg = "disk full";
  return r;
}

}  // namespace

TEST(DateTimeText, FractionOffsetAndYearForms) {
  struct Case {
    DateTime time;
    const char* text;
  };
  // The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing. An offset moves the
  // printed clock but not the instant: 09:00 UTC at minus 2:30 reads 06:30. One microsecond before
  // 1970 borrows from the second before it. Years outside 0 to 9999 get a sign and five digits.
  const Case cases[] = {
      {DateTime::from_parts(kMarch4, 0), "2021-03-04T09:00:00+00:00"},
      {DateTime::from_parts(kMarch4, 120'000'000), "2021-03-04T09:00:00.120+00:00"},
      {DateTime::from_parts(kMarch4, 123'456'000), "2021-03-04T09:00:00.123456+00:00"},
      {DateTime::from_parts(kMarch4, 1), "2021-03-04T09:00:00.000000001+00:00"},
      {DateTime::from_parts(kMarch4, 0, 3600), "2021-03-04T10:00:00+01:00"},
      {DateTime::from_parts(kMarch4, 0, -(2 * 3600 + 30 * 60)), "2021-03-04T06:30:00-02:30"},
      {DateTime::from_unix_micros(-1), "1969-12-31T23:59:59.999999+00:00"},
      {DateTime::from_parts(253402300800, 0), "+10000-01-01T00:00:00+00:00"},
      {DateTime::from_parts(-62167219201, 0), "-00001-12-31T23:59:59+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.time.to_rfc3339(), c.text);
  // Reading a written text gives the same instant and offset back.
  for (const auto& c : cases) {
    if (c.text[0] == '+' || c.text[0] == '-') continue;  // five-digit years are written, never read
    auto back = DateTime::parse(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.time) << c.text;
  }
}

TEST(LogRecordJson, DirectAndGenericFormsDifferOnlyInMemberOrder) {
  LogRecord r = example();
  // The direct form keeps a fixed order starting with the id, while the list form below sorts
  // members by name. The level is written as its number.
  EXPECT_EQ(direct_json(r),
            "{\"id\":7,\"lvl\":2,\"log_t\":null,\"create_t\":\"2021-03-04T09:00:00.500+00:00\",\"app\":\"web\","
            "\"meta\":{},\"msg\":\"disk full\"}");
  EXPECT_EQ(varrow::records_to_json({r}),
            "[{\"app\":\"web\",\"create_t\":\"2021-03-04T09:00:00.500+00:00\",\"id\":7,\"log_t\":null,\"lvl\":2,"
            "\"meta\":{},\"msg\":\"disk full\"}]");
  EXPECT_EQ(varrow::records_to_json({}), "[]");
  // The list's form carries the same members and values as the direct text.
  EXPECT_EQ(nlohmann::json::parse(varrow::records_to_json({r}))[0], nlohmann::json::parse(direct_json(r)));
}

TEST(LogRecordJson, MetaKeysSortedAtEveryDepthAndNumbersExact) {
  LogRecord r = example();
  r.log_t = DateTime::from_parts(kMarch4, 0);
  // "big" is 2^64 - 1 and "neg" is -2^63, the ends of the 64-bit integer ranges; passing through a
  // double would round the first. "whole" must stay 2.0, so that it reads back as a floating-point
  // number.
  r.meta = nlohmann::json::parse(R"({"b":1,"a":{"d":2,"c":3},"n":[{"z":true,"y":null}],"big":18446744073709551615,
                                     "neg":-9223372036854775808,"f":1.5,"whole":2.0,"tiny":1e-7})");
  std::string text = direct_json(r);
  EXPECT_NE(text.find("\"log_t\":\"2021-03-04T09:00:00+00:00\""), std::string::npos);
  EXPECT_NE(text.find("\"meta\":{\"a\":{\"c\":3,\"d\":2},\"b\":1,\"big\":18446744073709551615,\"f\":1.5,"
                      "\"n\":[{\"y\":null,\"z\":true}],\"neg\":-9223372036854775808,\"tiny\":1e-07,\"whole\":2.0}"),
            std::string::npos)
      << text;
  // Doubles come back as the same value.
  auto back = nlohmann::json::parse(text);
  EXPECT_EQ(back["meta"]["tiny"].get<double>(), 1e-7);
}

TEST(LogRecordJson, StringsEscapedOnlyWhereJsonRequires) {
  LogRecord r = example();
  // Only the quote, the backslash and the control characters are escaped. The slash and the UTF-8
  // bytes of the two characters at the end pass through unchanged.
  r.msg = "a\"b\\c\nd\te\x01/\xD0\x96\xF0\x9F\x98\x80";
  r.meta = nullptr;
  std::string text = direct_json(r);
  EXPECT_NE(text.find("\"meta\":null"), std::string::npos);
  EXPECT_NE(text.find("\"msg\":\"a\\\"b\\\\c\\nd\\te\\u0001/\xD0\x96\xF0\x9F\x98\x80\""), std::string::npos) << text;
  EXPECT_EQ(nlohmann::json::parse(text)["msg"], r.msg);
}

// The store writes metadata with append_dump; what it wrote before (and so
// what rows already hold) is nlohmann's dump(): the two agree to the byte,
// floats included, and append_dump refuses what dump() throws for.
TEST(JsonText, AppendDumpWritesWhatDumpWrites) {
  using nlohmann::json;
  // Includes the ends of the double range: the largest value, the smallest normal one and the
  // smallest subnormal, 5e-324. NaN has no JSON form, and dump() writes null for it.
  const json values[] = {
      json::parse(R"({"b":[1,-2,18446744073709551615,-9223372036854775808],"a":{"z":null,"y":true,"x":false}})"),
      json::parse(R"([0.1,100.0,1e16,1e15,1.5e-7,1e-5,0.0001,-0.0,2.2250738585072014e-308,1.7976931348623157e308])"),
      json::parse(R"([123456789.125,3.141592653589793,1e300,5e-324,0.30000000000000004])"),
      json(std::numeric_limits<double>::quiet_NaN()),
      json("quote \" backslash \\ slash / controls \b\f\n\r\t \x01\x1f del \x7f é 🚀"),
      json::object({{"key \"with\" escapes\n", "v"}, {"", json::array()}, {"ключ", json::object()}}),
  };
  for (const json& value : values) {
    // Starts with text in it, to show that append_dump adds to the string and keeps what was
    // there.
    std::string out = "prefix";
    EXPECT_TRUE(varrow::json_text::append_dump(out, value)) << value.dump();
    EXPECT_EQ(out, "prefix" + value.dump());
  }
  // Three kinds of invalid UTF-8 in three places: a byte that never occurs, in a plain string; a
  // sequence cut short, in a key; and an encoded surrogate, two arrays deep.
  const json not_utf8[] = {json("a\xff"), json::object({{"k\xc3", 1}}),
                           json::array({1, json::array({"\xed\xa0\x80"})})};
  for (const json& value : not_utf8) {
    EXPECT_THROW((void)value.dump(), json::type_error);
    std::string out;
    // Only the result is checked. What a refused value leaves in the string is not, so callers
    // should not count on it being empty.
    EXPECT_FALSE(varrow::json_text::append_dump(out, value));
  }
}
