/*
 * Pins down how a log request is read from JSON text and written back out: which bodies are
 * accepted, what an omitted field becomes, and the exact wording, line and column of a rejection.
 * Tables of cases feed one body at a time to LogRequest::from_json, or one string to
 * DateTime::parse, and compare the parts of the result. The later tests go through
 * LogRequest::parse, which checks a format tag before reading the payload, and through the debug
 * output. The tests share just a constant time text and a helper that adds braces, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <string>

#include "model/log_request.hpp"

using varrow::DateTime;
using varrow::Level;
using varrow::LogRequest;

namespace {

// The quotation marks belong to the constant, so it can follow a key as a finished JSON string. It
// is 27 characters long with them, and columns expected further down, such as 37 and 59, depend on
// that length.
constexpr const char* kTime = "\"2021-03-04T10:00:00+01:00\"";

std::string body(const std::string& members) { return "{" + members + "}"; }

}  // namespace

TEST(LogRequestJson, ObjectWithRequiredFieldsOnlyTakesDefaults) {
  auto r = LogRequest::from_json(body(std::string("\"log_t\":") + kTime + ",\"app\":\"web\",\"msg\":\"hi\""));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // The body names neither lvl nor meta: the level falls back to Debug, and meta becomes an empty
  // object rather than null.
  EXPECT_EQ(r->lvl, Level::Debug);
  EXPECT_EQ(r->meta, nlohmann::json::object());
  EXPECT_EQ(r->app, "web");
  EXPECT_EQ(r->msg, "hi");
  // The offset that was sent is kept, so printing gives 10:00 again and only to_utc moves the
  // clock to 09:00.
  EXPECT_EQ(r->log_t.offset_seconds(), 3600);
  EXPECT_EQ(r->log_t.to_rfc3339(), "2021-03-04T10:00:00+01:00");
  EXPECT_EQ(r->log_t.to_utc().to_rfc3339(), "2021-03-04T09:00:00+00:00");
}

TEST(LogRequestJson, AcceptedBodies) {
  struct Case {
    std::string json;
    Level level;
    nlohmann::json meta;
    std::string msg;
  };
  const std::string t = std::string("\"log_t\":") + kTime + ",\"app\":\"a\"";
  const Case cases[] = {
      {body("\"lvl\":3," + t + ",\"msg\":\"m\""), Level::Error, nlohmann::json::object(), "m"},
      {body(t + ",\"msg\":\"m\",\"meta\":null"), Level::Debug, nullptr, "m"},
      {body(t + ",\"msg\":\"m\",\"meta\":[1,\"x\"]"), Level::Debug, nlohmann::json::array({1, "x"}), "m"},
      {body(t + ",\"msg\":\"m\",\"meta\":\"plain\""), Level::Debug, "plain", "m"},
      {body(t + ",\"msg\":\"m\",\"host\":{\"ignored\":[true]}"), Level::Debug, nlohmann::json::object(), "m"},
      {body(t + ",\"msg\":\"line\\nbreak \\\"q\\\" \\u00e9\\ud83d\\ude00\""), Level::Debug, nlohmann::json::object(),
       "line\nbreak \"q\" \xC3\xA9\xF0\x9F\x98\x80"},
      {"  \n" + body(t + ",\"msg\":\"\"") + " \n\t", Level::Debug, nlohmann::json::object(), ""},
      {"[2, \"2021-03-04 10:00:00Z\", \"db\", {\"k\": 1}, \"text\"]", Level::Warning, {{"k", 1}}, "text"},
  };
  for (const auto& c : cases) {
    auto r = LogRequest::from_json(c.json);
    ASSERT_TRUE(r.has_value()) << c.json << " -> " << r.error().display();
    EXPECT_EQ(r->lvl, c.level) << c.json;
    EXPECT_EQ(r->meta, c.meta) << c.json;
    EXPECT_EQ(r->msg, c.msg) << c.json;
  }
}

TEST(LogRequestJson, DateTimeTolerances) {
  struct Case {
    const char* text;
    const char* utc;  // nullptr: rejected
  };
  // Separators are read loosely, but an offset is required and needs its sign, so "10:00:00 01:00"
  // fails. At -02:30, 10:00 becomes 12:30 in UTC. 29 February passes for 2020 and fails for 2021,
  // which is no leap year. A fraction of .5 prints as .500, while nine digits are kept in full.
  const Case cases[] = {
      {"2021-03-04T10:00:00+01:00", "2021-03-04T09:00:00+00:00"},
      {"2021-03-04 10:00:00Z", "2021-03-04T10:00:00+00:00"},
      {"2021-03-04t10:00:00.5z", "2021-03-04T10:00:00.500+00:00"},
      {"2021-03-04T10:00:00.123456789-02:30", "2021-03-04T12:30:00.123456789+00:00"},
      {"2021-03-04 T 10 : 00 : 00 +01:00", "2021-03-04T09:00:00+00:00"},
      {"2020-02-29T00:00:00Z", "2020-02-29T00:00:00+00:00"},
      {"2021-03-04T10:00:00", nullptr},
      {"2021-03-04", nullptr},
      {"2021-02-29T00:00:00Z", nullptr},
      {"2021-03-04T24:00:00Z", nullptr},
      {"2021-03-04T10:00:00Zjunk", nullptr},
      {"2021-03-04T10:00:00 01:00", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = DateTime::parse(c.text);
    if (c.utc == nullptr) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
      // A rejection has to carry some text, but its wording is left open here.
      if (!parsed) EXPECT_FALSE(parsed.error().empty());
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
      EXPECT_EQ(parsed->to_utc().to_rfc3339(), c.utc) << c.text;
    }
  }
}

TEST(LogRequestJson, RejectedBodiesNameTheFaultAndItsPosition) {
  struct Case {
    std::string json;
    std::string description;
    std::size_t line;
    std::size_t column;
  };
  const std::string t = std::string("\"log_t\":") + kTime;
  // Lines and columns count from 1: in {"lvl":4 the brace, the six characters of key and colon,
  // and the digit make column 8. An empty body has no character to point at and gives column 0,
  // and a newline starts the count again. When several fields are missing, the first of log_t, app
  // and msg is named, at the closing brace.
  const Case cases[] = {
      {"", "EOF while parsing a value", 1, 0},
      {"{\"app\":\"a\",\n\"log_t\":\"2021-03-04T10:00:00Z\"}", "missing field `msg`", 2, 31},
      {"{\"lvl\":1}", "missing field `log_t`", 1, 9},
      {body(t), "missing field `app`", 1, 37},
      {body("\"lvl\":4," + t + ",\"app\":\"a\",\"msg\":\"m\""), "invalid value: 4, expected one of: 0, 1, 2, 3", 1, 8},
      {body("\"lvl\":\"Error\""), "invalid type: string \"Error\", expected u8", 1, 14},
      {body("\"lvl\":1.0"), "invalid type: floating point `1.0`, expected u8", 1, 10},
      {body("\"lvl\":-1"), "invalid value: integer `-1`, expected u8", 1, 9},
      {body("\"lvl\":256"), "invalid value: integer `256`, expected u8", 1, 10},
      {body("\"lvl\":null"), "invalid type: null, expected u8", 1, 11},
      {body("\"lvl\":1,\"lvl\":1"), "duplicate field `lvl`", 1, 14},
      {body("\"log_t\":5"), "invalid type: integer `5`, expected a string", 1, 10},
      {body("\"log_t\":\"2021-03-04\""), "premature end of input", 1, 21},
      {body(t + ",\"app\":[]"), "invalid type: sequence, expected a string", 1, 45},
      {"\"just a string\"", "invalid type: string \"just a string\", expected struct LogRequest", 1, 15},
      {"42", "invalid type: integer `42`, expected struct LogRequest", 1, 2},
      {"[]", "invalid length 1, expected struct LogRequest with 5 elements", 1, 2},
      {"[0, \"2021-03-04T10:00:00Z\", \"a\", {}]", "invalid length 4, expected struct LogRequest with 5 elements", 1,
       36},
      {"[0, \"2021-03-04T10:00:00Z\", \"a\", {}, \"m\", 6]",
       "invalid length 6, expected struct LogRequest with 5 elements", 1, 44},
      {"{\"lvl\" 1}", "expected `:`", 1, 8},
      {"{\"lvl\":1,}", "trailing comma", 1, 10},
      {"{lvl:1}", "key must be a string", 1, 2},
      {"{\"a\":tru}", "expected ident", 1, 9},
      {"{\"a\":\"x", "EOF while parsing a string", 1, 7},
      {"{\"a\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string", 1, 7},
      {"{\"a\":\"\xff\"}", "invalid unicode code point", 1, 7},
      {"{\"a\":01}", "invalid number", 1, 7},
      {body(t + ",\"app\":\"a\",\"msg\":\"m\"") + " 1", "trailing characters", 1, 59},
  };
  for (const auto& c : cases) {
    auto r = LogRequest::from_json(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().description, c.description) << c.json;
    EXPECT_EQ(r.error().line, c.line) << c.json;
    EXPECT_EQ(r.error().column, c.column) << c.json;
  }
}

TEST(LogRequestJson, NumbersTooSmallForADoubleReadAsZeroAndTooLargeOnesFail) {
  auto with_meta = [](const std::string& meta) {
    return std::string("{\"log_t\":") + kTime + ",\"app\":\"a\",\"msg\":\"m\",\"meta\":" + meta + "}";
  };
  struct Case {
    std::string number;
    double expected;
  };
  // The smallest positive double is about 4.9e-324, and anything below half of it rounds to zero,
  // so 2e-324 reads as 0 while 1e-310 survives as a subnormal. One exponent is too long for a
  // 64-bit integer and must still give zero, not an error.
  const Case small[] = {
      {"1e-400", 0.0}, {"-1e-400", -0.0},  {"0.0000001e-400", 0.0}, {"123.45e-99999999999999999999", 0.0},
      {"2e-324", 0.0}, {"1e-310", 1e-310}, {"0e99999", 0.0},        {"4.9e-324", 4.9e-324},
  };
  for (const auto& c : small) {
    SCOPED_TRACE(c.number);
    auto r = LogRequest::from_json(with_meta("[" + c.number + "]"));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // A number that shrank to zero must remain a float and not turn into the integer 0.
    ASSERT_TRUE(r->meta[0].is_number_float());
    EXPECT_EQ(r->meta[0].get<double>(), c.expected);
    // -0.0 equals 0.0, so the comparison above cannot tell -1e-400 from 1e-400; the sign bit can.
    EXPECT_EQ(std::signbit(r->meta[0].get<double>()), std::signbit(c.expected));
  }
  // The scaled value decides: 0.001e312 is 1e309, which lies above the largest double of about
  // 1.8e308.
  for (const char* large : {"1e400", "-1e400", "1.5e99999999999999999999", "0.001e312"}) {
    auto r = LogRequest::from_json(with_meta(std::string("[") + large + "]"));
    ASSERT_FALSE(r.has_value()) << large;
    EXPECT_EQ(r.error().description, "number out of range") << large;
  }
}

TEST(LogRequestJson, NestingIsLimitedTo128Levels) {
  // Puts depth nested arrays into meta. With 127 of them the enclosing object makes 128 levels,
  // which passes; with 128 it makes 129.
  auto nested = [](int depth) {
    std::string meta =
        std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
    return std::string("{\"log_t\":") + kTime + ",\"app\":\"a\",\"msg\":\"m\",\"meta\":" + meta + "}";
  };
  // The request object itself is the first level.
  EXPECT_TRUE(LogRequest::from_json(nested(127)).has_value());
  auto deep = LogRequest::from_json(nested(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().description, "recursion limit exceeded");
  // Far deeper input fails the same way without exhausting the stack.
  EXPECT_FALSE(LogRequest::from_json(nested(100000)).has_value());
}

TEST(LogRequestJson, DisplayAndDebugForms) {
  // log_t and app are missing too, yet the wrong type of msg is reported, because values are
  // checked as they are read and missing fields only at the closing brace.
  auto r = LogRequest::from_json("{\"msg\":1}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid type: integer `1`, expected a string at line 1 column 8");
  EXPECT_EQ(r.error().debug(), "Error(\"invalid type: integer `1`, expected a string\", line: 1, column: 8)");
}

TEST(LogRequestParse, FormatAndPayloadFailures) {
  const std::string valid = std::string("{\"log_t\":") + kTime + ",\"app\":\"a\",\"msg\":\"m\"}";
  EXPECT_TRUE(LogRequest::parse("j", valid).has_value());
  // The payload is valid, so the tag alone causes these failures: it must be exactly "j", in lower
  // case.
  for (const char* format : {"json", "J", "", "jj"}) {
    auto r = LogRequest::parse(format, valid);
    ASSERT_FALSE(r.has_value()) << format;
    EXPECT_EQ(r.error().message, "Unknown format");
  }

  auto not_json = LogRequest::parse("j", "hello");
  ASSERT_FALSE(not_json.has_value());
  EXPECT_EQ(not_json.error().message, "Parsing message (hello) error: Error(\"expected value\", line: 1, column: 1)");

  // 0xFF cannot occur in UTF-8, so the payload is not quoted in the message as "hello" was; a
  // fixed placeholder stands in its place.
  auto binary = LogRequest::parse("j", std::string("\xff\xfe{", 3));
  ASSERT_FALSE(binary.has_value());
  // rfind with a start of 0 is a prefix test, which leaves the details of the JSON error open.
  EXPECT_EQ(binary.error().message.rfind("Parsing message (_cannot read message_) error: Error(", 0), 0u)
      << binary.error().message;
}

TEST(LogRequestDebug, OneLineAndMultiLineForms) {
  auto r = LogRequest::from_json(
      "{\"lvl\":1,\"log_t\":\"2021-03-04T10:00:00+01:00\",\"app\":\"w\\\"eb\",\"meta\":{\"b\":1,\"a\":null},\"msg\":"
      "\"x\"}");
  ASSERT_TRUE(r.has_value());
  // The keys of meta were sent as b, a and print as a, b, because nlohmann::json keeps object keys
  // sorted. The quotation mark in app is escaped again.
  EXPECT_EQ(r->debug(),
            "LogRequest { lvl: Info, log_t: 2021-03-04T10:00:00+01:00, app: \"w\\\"eb\", meta: {\"a\":null,\"b\":1}, "
            "msg: \"x\" }");
  EXPECT_EQ(r->debug_pretty(),
            "LogRequest {\n    lvl: Info,\n    log_t: 2021-03-04T10:00:00+01:00,\n    app: \"w\\\"eb\",\n"
            "    meta: {\"a\":null,\"b\":1},\n    msg: \"x\",\n}");
}
