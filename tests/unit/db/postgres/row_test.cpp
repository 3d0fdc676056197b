// Records built from result rows, on results assembled in memory the way the
// server sends them (binary format, columns found by name).

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include "db/postgres/binary.hpp"
#include "db/postgres/handles.hpp"
#include "db/postgres/row.hpp"

using namespace varrow;
using namespace varrow::db::postgres;
using namespace std::string_literals;

namespace {

// One cell together with its column's description, so a test can change a name, type, format or
// value in a single place.
struct Column {
  std::string name;
  TypeOid type;
  std::optional<std::string> value;  // nullopt: NULL
  // In libpq, 1 means binary format and 0 means text.
  int format = 1;
};

using Row = std::vector<Column>;

using OwnedResult = varrow::db::postgres::PgResult;

// One result whose column layout is that of rows[0].
OwnedResult make_result(const std::vector<Row>& rows) {
  // libpq accepts a null connection here, which is what allows a result to be built without a
  // server.
  OwnedResult result(PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK));
  // Needs at least one row. Names, types and formats in later rows are ignored; just their values
  // are used.
  const Row& layout = rows.front();
  std::vector<PGresAttDesc> attributes;
  for (const auto& c : layout) {
    PGresAttDesc a{};
    // The struct wants a mutable pointer, but libpq copies the name into the result, so the rows
    // need not outlive it.
    a.name = const_cast<char*>(c.name.c_str());
    a.format = c.format;
    a.typid = c.type;
    // A length of -1 marks a variable-length type, and the modifier of -1 below means that there
    // is none.
    a.typlen = -1;
    a.atttypmod = -1;
    attributes.push_back(a);
  }
  // The columns must be set before any value, because PQsetvalue refuses a field number the result
  // does not have.
  if (!PQsetResultAttrs(result.get(), static_cast<int>(attributes.size()), attributes.data())) {
    throw std::runtime_error("PQsetResultAttrs");
  }
  // Rows go in ascending order, since PQsetvalue adds a new row just when the index equals the
  // current row count.
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    for (int f = 0; f < static_cast<int>(rows[r].size()); ++f) {
      const auto& v = rows[r][f].value;
      // A null pointer with length -1 stores an SQL NULL. An empty string has length 0 and stays a
      // value.
      if (!PQsetvalue(result.get(), r, f, v ? const_cast<char*>(v->data()) : nullptr,
                      v ? static_cast<int>(v->size()) : -1)) {
        throw std::runtime_error("PQsetvalue");
      }
    }
  }
  return result;
}

std::string int2(std::int16_t v) {
  std::string out;
  binary::write_int2(out, v);
  return out;
}
std::string int8(std::int64_t v) {
  std::string out;
  binary::write_int8(out, v);
  return out;
}
// The bytes are big-endian, so the last four of the int8 form are the int4 form: 99 gives seven
// zero bytes and 63 hex, of which 00 00 00 63 is kept. Sign extension makes this hold for negative
// values too.
std::string int4(std::int32_t v) {
  std::string out = int8(v);
  return out.substr(4);
}

// 2021-03-04T09:00:00.5Z in microseconds since 2000-01-01.
constexpr std::int64_t kCreateMicros = (1'614'848'400LL - 946'684'800LL) * 1'000'000 + 500'000;

// A stored row as the listing returns it: columns in another order than the
// record's, plus one the record does not know.
Row stored_row(std::int64_t id = 7) {
  // The values are picked to show a conversion: app has blanks around it, the metadata keys are
  // out of order, and log_t is NULL, which is allowed for that column.
  return {
      {"msg", oid::text, "disk full"},
      {"extra", oid::int4, int4(99)},
      {"app", oid::text, "  web\t"},
      {"metadata", oid::jsonb, "\x01{\"b\":1,\"a\":{\"d\":2,\"c\":3}}"s},
      {"create_t", oid::timestamptz, int8(kCreateMicros)},
      {"log_t", oid::timestamptz, std::nullopt},
      {"level", oid::int2, int2(2)},
      {"id", oid::int8, int8(id)},
  };
}

// Returns a reference into the row, so a test can alter the cell in place. A misspelt name throws
// instead of leaving the row unchanged.
Column& column(Row& row, const std::string& name) {
  for (auto& c : row) {
    if (c.name == name) return c;
  }
  throw std::runtime_error("no column " + name);
}

}  // namespace

TEST(PgRow, BuildsTheRecordByColumnName) {
  auto result = make_result({stored_row()});
  auto records = records_from_result(result.get());
  ASSERT_TRUE(records) << records.error().message;
  ASSERT_EQ(records->size(), 1u);
  const LogRecord& r = records->front();
  EXPECT_EQ(r.id, 7);
  EXPECT_EQ(r.lvl, Level::Warning);
  EXPECT_FALSE(r.log_t.has_value());
  EXPECT_EQ(r.create_t.to_rfc3339(), "2021-03-04T09:00:00.500+00:00");
  // The blanks and the tab around the stored "  web\t" are trimmed.
  EXPECT_EQ(r.app, "web");
  // Parsed values are compared, so the order of the keys plays no part.
  EXPECT_EQ(r.meta, nlohmann::json::parse(R"({"a":{"c":3,"d":2},"b":1})"));
  EXPECT_EQ(r.msg, "disk full");
}

TEST(PgRow, AcceptsEveryAllowedColumnType) {
  Row row = stored_row();
  // The whole column is replaced, type included, and the format falls back to binary. The inner
  // blank of " a b " must survive the trimming, while msg below keeps its outer blanks as well.
  column(row, "app") = {"app", oid::varchar, " a b "};
  column(row, "msg") = {"msg", oid::varchar, "  kept as is  "};
  // The JSON text null is a value and gives a null meta, unlike an SQL NULL in the column.
  column(row, "metadata") = {"metadata", oid::json, "null"};
  column(row, "log_t") = {"log_t", oid::timestamptz, int8(0)};
  // Runs through the four numbers that map to a Level; the next test has 7 and -1 refused.
  for (std::int16_t level = 0; level <= 3; ++level) {
    column(row, "level").value = int2(level);
    auto result = make_result({row});
    auto records = records_from_result(result.get());
    ASSERT_TRUE(records) << records.error().message;
    const LogRecord& r = records->front();
    EXPECT_EQ(static_cast<int>(r.lvl), level);
    EXPECT_EQ(r.app, "a b");
    EXPECT_EQ(r.msg, "  kept as is  ");
    EXPECT_TRUE(r.meta.is_null());
    ASSERT_TRUE(r.log_t.has_value());
    EXPECT_EQ(r.log_t->to_rfc3339(), "2000-01-01T00:00:00+00:00");
  }
}

TEST(PgRow, ARowThatCannotBecomeARecordFailsWithItsKind) {
  using db::ErrorKind;
  // A case spoils one thing in an otherwise good row, so the error can come from that change
  // alone.
  struct Case {
    const char* name;
    void (*spoil)(Row&);
    ErrorKind kind;
    const char* message;  // exact text, or a part of it when `exact` is false
    bool exact;
    // Set when the fault lies in a column's name, type or format. make_result reads those from the
    // first row, so a spoiled second row would lose the fault, and such cases use the bad row by
    // itself.
    bool in_columns = false;
  } cases[] = {
      {"level 7", [](Row& r) { column(r, "level").value = int2(7); }, ErrorKind::UnknownEnumRepr,
       "7 cannot be mapped to Level enum", true},
      {"negative level", [](Row& r) { column(r, "level").value = int2(-1); }, ErrorKind::UnknownEnumRepr,
       "-1 cannot be mapped to Level enum", true},
      {"level column int4",
       [](Row& r) {
         column(r, "level") = {"level", oid::int4, int4(1)};
       },
       ErrorKind::Unknown, "column \"level\" has type int4, expected int2", true, true},
      {"level of three bytes", [](Row& r) { column(r, "level").value = "\x00\x00\x01"s; },
       ErrorKind::StorageDataParsingError, "int2", false},
      {"missing msg", [](Row& r) { column(r, "msg").name = "message"; }, ErrorKind::Unknown, "column \"msg\" not found",
       true, true},
      {"NULL create_t", [](Row& r) { column(r, "create_t").value.reset(); }, ErrorKind::Unknown,
       "unexpected NULL in column \"create_t\"", true},
      {"NULL app", [](Row& r) { column(r, "app").value.reset(); }, ErrorKind::Unknown,
       "unexpected NULL in column \"app\"", true},
      {"infinite create_t",
       [](Row& r) { column(r, "create_t").value = int8(std::numeric_limits<std::int64_t>::max()); },
       ErrorKind::StorageDataParsingError, "out of range", false},
      {"metadata of type text",
       [](Row& r) {
         column(r, "metadata") = {"metadata", oid::text, "{}"};
       },
       ErrorKind::Unknown, "expected json or jsonb", false, true},
      {"metadata not JSON", [](Row& r) { column(r, "metadata").value = "\x01{"s; }, ErrorKind::StorageDataParsingError,
       "metadata", false},
      {"jsonb of an unknown version", [](Row& r) { column(r, "metadata").value = "\x02{}"s; },
       ErrorKind::StorageDataParsingError, "jsonb version", false},
      {"msg not UTF-8", [](Row& r) { column(r, "msg").value = "\xff"s; }, ErrorKind::StorageDataParsingError, "UTF-8",
       false},
      {"id in text format",
       [](Row& r) {
         // The 0 marks the column as text format. Its type is still int8, so the refusal rests on
         // the format.
         column(r, "id") = {"id", oid::int8, "7", 0};
       },
       ErrorKind::Unknown, "binary format", false, true},
  };
  for (const auto& c : cases) {
    Row bad = stored_row(8);
    c.spoil(bad);
    // A fault in a value comes in the second row: one bad row fails the
    // whole result. A fault in the columns themselves concerns every row.
    auto result = c.in_columns ? make_result({bad}) : make_result({stored_row(7), bad});
    auto records = records_from_result(result.get());
    // The good first row does not rescue the result: no partial list of records is returned.
    ASSERT_FALSE(records) << c.name;
    EXPECT_EQ(records.error().kind, c.kind) << c.name;
    if (c.exact) {
      EXPECT_EQ(records.error().message, c.message) << c.name;
    } else {
      // For these cases just a telling part of the message is fixed, and the full text is printed
      // on a mismatch.
      EXPECT_NE(records.error().message.find(c.message), std::string::npos)
          << c.name << ": " << records.error().message;
    }
  }
}

// An insert returns every column but metadata; the record's meta is the
// request's as the column gives it back.
TEST(PgRow, AnInsertsRowsTakeTheirMetaFromTheRequestsAndMustBeOnePerRequest) {
  // Takes the metadata column out of a stored row, which leaves the columns an insert gives back.
  auto inserted_row = [](std::int64_t id) {
    Row row = stored_row(id);
    std::erase_if(row, [](const Column& c) { return c.name == "metadata"; });
    return row;
  };
  std::vector<LogRequest> requests(2);
  // Both numbers change their text in a jsonb column, which keeps numbers as numeric: 1e18 comes
  // back as a 1 with eighteen zeros, and negative zero loses its sign.
  requests[0].meta = nlohmann::json{{"n", 1e18}};
  requests[1].meta = nlohmann::json{{"n", -0.0}};

  auto two = make_result({inserted_row(1), inserted_row(2)});
  // The results are matched to the requests by position, with an error of its own possible for
  // each.
  auto rows = inserted_rows_from_result(two.get(), requests, oid::jsonb);
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_TRUE(rows[0]) << rows[0].error().message;
  EXPECT_EQ(rows[0]->id, 1);
  EXPECT_EQ(rows[0]->app, "web");
  EXPECT_EQ(rows[0]->meta.dump(), R"({"n":1000000000000000000})");
  ASSERT_TRUE(rows[1]);
  EXPECT_EQ(rows[1]->meta.dump(), R"({"n":0.0})");
  // A json column keeps the text as written.
  auto as_json = inserted_rows_from_result(two.get(), requests, oid::json);
  ASSERT_TRUE(as_json[1]);
  EXPECT_EQ(as_json[1]->meta.dump(), R"({"n":-0.0})");

  // A missing row fails its request alone.
  auto one = make_result({inserted_row(5)});
  // The single row goes to the first request, and the second is left with an error.
  auto short_rows = inserted_rows_from_result(one.get(), requests, oid::jsonb);
  ASSERT_EQ(short_rows.size(), 2u);
  EXPECT_TRUE(short_rows[0]);
  ASSERT_FALSE(short_rows[1]);
  EXPECT_EQ(short_rows[1].error().kind, db::ErrorKind::Unknown);

  // This form stands for one request and wants exactly one row. The two-row and the empty result
  // below are both refused.
  auto single = inserted_record_from_result(one.get(), requests[0], oid::jsonb);
  ASSERT_TRUE(single) << single.error().message;
  EXPECT_EQ(single->id, 5);
  EXPECT_FALSE(inserted_record_from_result(two.get(), requests[0], oid::jsonb));
  OwnedResult none(PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK));
  EXPECT_FALSE(inserted_record_from_result(none.get(), requests[0], oid::jsonb));
}
