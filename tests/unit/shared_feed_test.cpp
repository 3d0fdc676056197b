// The pure parts of the feed shared by several instances: the id order that
// records wait for, and reading back the records other instances publish.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "feed/shared/record_reader.hpp"
#include "feed/shared/sequencer.hpp"
#include "model/log_record.hpp"
#include "support/records.hpp"

using varrow::DateTime;
using varrow::Level;
using varrow::LogRecord;
using varrow::testing::direct_json;
using varrow::feed::shared::read_direct_record;
using varrow::feed::shared::Sequencer;

namespace {

// `log_t` is left unset, so the round trip below also covers a record without a log time.
LogRecord record(std::int64_t id) {
  LogRecord r;
  r.id = id;
  r.lvl = Level::Info;
  r.create_t = DateTime::from_parts(1614848400, 0);
  r.app = "web";
  r.meta = nlohmann::json::object();
  r.msg = "record " + std::to_string(id);
  return r;
}

// Reduces records to their ids in the order given, so that a whole release can be compared at
// once.
std::vector<std::int64_t> ids(const std::vector<LogRecord>& records) {
  std::vector<std::int64_t> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

}  // namespace

// Walks one sequencer through its life, so each step depends on the horizon and the waiting
// records left by the one before.
TEST(Sequencer, ReleasesInIdOrderOnceEachAndOnlyUpToTheHorizon) {
  Sequencer s;
  // Before the start every record is kept; those the start covers are dropped.
  EXPECT_TRUE(s.add(record(9)));
  EXPECT_TRUE(s.add(record(12)));
  // Starting at 10 sets the horizon there. Record 9 is covered by it and dropped, and only 12
  // stays waiting.
  s.start_at(10);
  EXPECT_EQ(s.horizon(), 10);
  EXPECT_EQ(s.waiting(), 1u);

  // Another instance's 14 arrives before this one's 13, and 11 is late.
  EXPECT_TRUE(s.add(record(14)));
  EXPECT_TRUE(s.add(record(13)));
  EXPECT_FALSE(s.add(record(13))) << "a second copy is dropped";
  EXPECT_EQ(s.highest_waiting(), 14);
  // Above the horizon of 10, the ids through 14 are 11 to 14. As 12, 13 and 14 are waiting, 11 is
  // the only one missing.
  EXPECT_EQ(s.missing_through(14), 1u);
  EXPECT_EQ(s.first_missing_through(14), 11);

  EXPECT_TRUE(s.add(record(11)));
  EXPECT_EQ(s.missing_through(14), 0u);
  EXPECT_EQ(s.first_missing_through(14), std::nullopt);

  // Only up to the horizon: 16 waits for the next round.
  EXPECT_TRUE(s.add(record(16)));
  // The records were added as 12, 14, 13 and 11, and they leave sorted by id.
  EXPECT_EQ(ids(s.release_through(14)), (std::vector<std::int64_t>{11, 12, 13, 14}));
  EXPECT_EQ(s.horizon(), 14);
  EXPECT_FALSE(s.add(record(12))) << "at or below the horizon: sent already";
  // The horizon is now 14 and 16 is waiting, so 15 is the gap.
  EXPECT_EQ(s.first_missing_through(16), 15);

  // 15 never committed: the horizon passes it.
  EXPECT_EQ(ids(s.release_through(16)), (std::vector<std::int64_t>{16}));
  EXPECT_TRUE(s.release_through(15).empty()) << "the horizon never moves back";
  EXPECT_EQ(s.horizon(), 16);
  EXPECT_EQ(s.highest_waiting(), std::nullopt);

  // What lies above the highest id stored was never stored: dropped.
  EXPECT_TRUE(s.add(record(18)));
  EXPECT_TRUE(s.add(record(1'000'000'000)));
  // Of the two waiting records only the one with id 1,000,000,000 lies above 20, so one is dropped
  // and 18 becomes the highest.
  EXPECT_EQ(s.drop_above(20), 1u);
  EXPECT_EQ(s.highest_waiting(), 18);
}

// The round trip is judged by the JSON text: a record that is read back must be written exactly as
// before.
TEST(DirectRecord, ReadsWhatARecordWritesAndRefusesAnythingElse) {
  LogRecord full = record(42);
  full.lvl = Level::Error;
  // Fractions of a second, an offset, non-ASCII text, nested metadata, quotes and a newline are
  // all things that a careless reader could lose.
  full.log_t = DateTime::from_parts(1614848400, 250'000'000, 3600);
  full.create_t = DateTime::from_parts(1614848401, 123'456'000);
  full.app = "caf\xc3\xa9";
  full.meta = nlohmann::json::parse(R"({"host":"db1","tags":[1,{"a":null}]})");
  full.msg = "line\n\"quoted\"";
  for (const LogRecord& r : {full, record(1)}) {
    auto back = read_direct_record(direct_json(r));
    ASSERT_TRUE(back.has_value()) << direct_json(r) << ": " << back.error();
    EXPECT_EQ(direct_json(*back), direct_json(r));
  }

  // Brackets nested 200 deep are well-formed JSON, so the last bad text is refused for its depth
  // and not for its syntax.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // After the first three, each text spoils one field of an otherwise complete record: a zero or
  // quoted id, a level of 4, a missing or unreadable `log_t`, a null `create_t`, a numeric app,
  // and missing `meta` or `msg`. `log_t` may be null but not absent.
  const std::string bad[] = {
      "",
      "not json",
      "[1,2]",
      R"({"id":0,"lvl":1,"log_t":null,"create_t":"2021-03-04T09:00:00+00:00","app":"a","meta":{},"msg":"m"})",
      R"({"id":"7","lvl":1,"log_t":null,"create_t":"2021-03-04T09:00:00+00:00","app":"a","meta":{},"msg":"m"})",
      R"({"id":7,"lvl":4,"log_t":null,"create_t":"2021-03-04T09:00:00+00:00","app":"a","meta":{},"msg":"m"})",
      R"({"id":7,"lvl":1,"create_t":"2021-03-04T09:00:00+00:00","app":"a","meta":{},"msg":"m"})",
      R"({"id":7,"lvl":1,"log_t":"yesterday","create_t":"2021-03-04T09:00:00+00:00","app":"a","meta":{},"msg":"m"})",
      R"({"id":7,"lvl":1,"log_t":null,"create_t":null,"app":"a","meta":{},"msg":"m"})",
      R"({"id":7,"lvl":1,"log_t":null,"create_t":"2021-03-04T09:00:00+00:00","app":1,"meta":{},"msg":"m"})",
      R"({"id":7,"lvl":1,"log_t":null,"create_t":"2021-03-04T09:00:00+00:00","app":"a","msg":"m"})",
      R"({"id":7,"lvl":1,"log_t":null,"create_t":"2021-03-04T09:00:00+00:00","app":"a","meta":{}})",
      R"({"id":7,"lvl":1,"log_t":null,"create_t":"2021-03-04T09:00:00+00:00","app":"a","meta":)" + deep +
          R"(,"msg":"m"})",
  };
  for (const auto& text : bad) {
    auto read = read_direct_record(text);
    EXPECT_FALSE(read.has_value()) << text;
    // A refusal must also say why. The check for a value comes first because only a failed result
    // has an error to read.
    if (!read) EXPECT_FALSE(read.error().empty()) << text;
  }
}
