// The pure parts of the feed shared by several instances: the id order that
// records wait for, the messages instances publish for their groups, and
// reading back the records in them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "feed/shared/group_message.hpp"
#include "feed/shared/record_reader.hpp"
#include "feed/shared/sequencer.hpp"
#include "model/log_record.hpp"
#include "support/records.hpp"

using varrow::DateTime;
using varrow::Level;
using varrow::LogRecord;
using varrow::feed::TextRecord;
using varrow::feed::shared::Batch;
using varrow::feed::shared::Clock;
using varrow::feed::shared::group_instance;
using varrow::feed::shared::GroupHeader;
using varrow::feed::shared::join_groups;
using varrow::feed::shared::read_direct_record;
using varrow::feed::shared::read_group;
using varrow::feed::shared::Released;
using varrow::feed::shared::Sequencer;
using varrow::feed::shared::split_group;
using varrow::feed::shared::write_group;
using varrow::feed::shared::write_group_messages;
using varrow::testing::direct_json;

namespace {

// Records differ only in id and message, and log_t stays unset. The text for an id can therefore
// be built again wherever it is checked.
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

// A batch of the given ids whose texts are the records' direct JSON, as a
// message or a page of the database brings them.
Batch batch(const std::vector<std::int64_t>& ids, Clock::time_point arrived = Clock::now()) {
  auto texts = std::make_shared<std::vector<std::string>>();
  for (std::int64_t id : ids) texts->push_back(direct_json(record(id)));
  Batch b;
  // Runs only after all the texts are in place, so no growth of the vector can move a string that
  // a record was made from. The batch's keep member then holds the vector for as long as the batch
  // lives.
  for (std::size_t i = 0; i < ids.size(); ++i) b.records.push_back(TextRecord{ids[i], (*texts)[i], nullptr});
  b.keep = texts;
  b.arrived = arrived;
  return b;
}

// The ids released, each checked against its text.
std::vector<std::int64_t> ids(const Released& released) {
  std::vector<std::int64_t> out;
  for (const auto& r : released.records) {
    // Checked here, so every comparison of released ids also proves that each id still has its own
    // text.
    EXPECT_EQ(r.text, direct_json(record(r.id)));
    out.push_back(r.id);
  }
  return out;
}

using Ids = std::vector<std::int64_t>;

}  // namespace

TEST(Sequencer, ReleasesByItselfAsFarAsTheIdsRunAndEachRecordOnce) {
  Sequencer s;
  // Before the start every batch is kept; what the start covers is dropped.
  s.add(batch({9, 10, 11}));
  // Starting at 10 covers 9 and 10, which leaves only 11 waiting.
  s.start_at(10);
  EXPECT_EQ(s.waiting(), 1u);
  EXPECT_EQ(ids(s.release_ready()), (Ids{11}));

  // Two instances' groups interleave: one has 12, 14, 16, the other 13, 15.
  const auto early = Clock::now() - std::chrono::seconds(1);
  // An arrival a second in the past can be told from that of any batch stamped now. The check of
  // hole_since() below therefore shows that the time comes from the batch waiting behind the gap.
  s.add(batch({12, 14, 16}, early));
  EXPECT_EQ(ids(s.release_ready()), (Ids{12})) << "13 is still on its way";
  EXPECT_EQ(s.hole_since(), early);
  EXPECT_EQ(s.highest_waiting(), 16);
  s.add(batch({13, 15}));
  // 13 closes the gap, and the run goes on across both batches: 14 from the first, 15 from the
  // second, 16 from the first again. Both batches are then used up.
  EXPECT_EQ(ids(s.release_ready()), (Ids{13, 14, 15, 16}));
  EXPECT_EQ(s.horizon(), 16);
  EXPECT_EQ(s.hole_since(), std::nullopt);
  EXPECT_EQ(s.batches(), 0u);

  // Copies, of released records and within what waits, go nowhere.
  s.add(batch({15, 16}));
  s.add(batch({18, 19}));
  // 17 joins the run to the horizon at 16, while 18 now waits twice. It must be released once, and
  // its copy must not be left behind in the count of waiting records.
  s.add(batch({17, 18}));
  EXPECT_EQ(ids(s.release_ready()), (Ids{17, 18, 19}));
  EXPECT_EQ(s.waiting(), 0u);
  EXPECT_TRUE(s.release_ready().records.empty());
}

TEST(Sequencer, ReleasingThroughPassesIdsThatNeverCommittedAndKeepsTheOrder) {
  Sequencer s;
  s.start_at(10);
  // 12 never commits; the batches interleave around it.
  s.add(batch({11, 15, 21}));
  s.add(batch({13, 14, 16}));
  // 12 is missing, so by itself the sequencer stops at 11 however much waits above.
  EXPECT_EQ(ids(s.release_ready()), (Ids{11}));
  // Told to go through 16, it passes over 12 and merges the two batches by id. 21 lies above the
  // limit and is not touched.
  EXPECT_EQ(ids(s.release_through(16)), (Ids{13, 14, 15, 16}));
  EXPECT_EQ(s.horizon(), 16);
  EXPECT_EQ(s.highest_waiting(), 21) << "what lies above stays";
  // 12 is below the horizon of 16, so a late call with a lower limit releases nothing and changes
  // nothing.
  EXPECT_TRUE(s.release_through(12).records.empty()) << "the horizon never moves back";
  EXPECT_EQ(s.horizon(), 16);

  // Up to a horizon past anything kept: the copies below it are forgotten.
  s.add(batch({17, 30}));
  // 17, 21 and 30 are waiting. The horizon becomes 25 although no record has that id, and only 30
  // remains for the next call.
  EXPECT_EQ(ids(s.release_through(25)), (Ids{17, 21}));
  EXPECT_EQ(s.horizon(), 25);
  EXPECT_EQ(s.waiting(), 1u);
  EXPECT_EQ(ids(s.release_through(30)), (Ids{30}));
}

TEST(Sequencer, DropsWhatLiesAboveTheHighestIdStored) {
  Sequencer s;
  s.start_at(0);
  s.add(batch({2, 3}));
  s.add(batch({4, 1'000'000'000}));
  s.add(batch({2'000'000'000}));
  // The limit of 10 removes the two huge ids and returns their number. The batch that held only
  // 2'000'000'000 goes with its record, while the one with 4 stays, which leaves three records in
  // two batches.
  EXPECT_EQ(s.drop_above(10), 2u);
  EXPECT_EQ(s.waiting(), 3u);
  EXPECT_EQ(s.batches(), 2u);
  EXPECT_EQ(s.highest_waiting(), 4);
  // 1 never arrived, so the records come out only when the release is told to go through 4.
  EXPECT_EQ(ids(s.release_through(4)), (Ids{2, 3, 4}));
}

TEST(GroupMessage, ReadsBackWhatItWritesInPartsThatFit) {
  std::vector<std::string> texts;
  for (std::int64_t id = 101; id <= 140; ++id) texts.push_back(direct_json(record(id)));
  LogRecord big = record(121);
  big.msg = std::string(3000, 'x') + "\xc3\xa9";
  // Index 20 is id 121, as the ids start at 101. Its message alone is over 3000 bytes and ends in
  // a two-byte UTF-8 character.
  texts[20] = direct_json(big);
  std::vector<TextRecord> records;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    records.push_back(TextRecord{101 + static_cast<std::int64_t>(i), texts[i], nullptr});
  }

  // About ten ordinary records to a message; the large one in none.
  const std::size_t max_bytes = 10 * texts[0].size() + 200;
  constexpr std::uint64_t kInstance = 0xfeedbeef12345678u;
  // The writer advances this counter itself. The first message is numbered 42, and afterwards the
  // counter holds the number of the last one written.
  std::uint64_t sequence = 41;
  const auto messages = write_group_messages(kInstance, sequence, records, max_bytes);
  std::vector<std::int64_t> carried;
  std::vector<std::int64_t> omitted;
  std::uint64_t expected_sequence = 41;
  for (const std::string& message : messages) {
    EXPECT_LE(message.size(), max_bytes);
    EXPECT_EQ(group_instance(message), kInstance);
    auto read = read_group(message);
    ASSERT_TRUE(read.has_value()) << read.error() << "\n" << message.substr(0, 200);
    EXPECT_EQ(read->header.instance, kInstance);
    EXPECT_EQ(read->header.sequence, ++expected_sequence);
    // A count of zero marks a message that only names the ids it leaves out, from first to last. A
    // receiver thus learns of 121 without getting its text.
    if (read->header.count == 0) {
      EXPECT_TRUE(read->records.empty());
      for (std::int64_t id = read->header.first; id <= read->header.last; ++id) omitted.push_back(id);
      continue;
    }
    EXPECT_EQ(read->header.first, read->records.front().id);
    EXPECT_EQ(read->header.last, read->records.back().id);
    for (const TextRecord& got : read->records) {
      const auto sent =
          std::find_if(records.begin(), records.end(), [&](const TextRecord& r) { return r.id == got.id; });
      ASSERT_NE(sent, records.end());
      EXPECT_EQ(got.text, sent->text);
      carried.push_back(got.id);
    }
  }
  // The 20 records before the large one need at least two messages, the 19 after it two more, and
  // the omission takes one of its own.
  EXPECT_GE(messages.size(), 5u);
  EXPECT_EQ(sequence, expected_sequence);
  EXPECT_EQ(omitted, (Ids{121}));
  // 39 carried and one omitted make up the 40 records, so none is lost or sent twice unnoticed.
  EXPECT_EQ(carried.size() + omitted.size(), records.size());
  EXPECT_TRUE(std::is_sorted(carried.begin(), carried.end()));
  EXPECT_TRUE(split_group({}, max_bytes).empty());
}

// Groups gathered into one message keep one ascending run of ids even when
// two committed side by side interleave, and an id twice goes once.
TEST(GroupMessage, GroupsPublishedTogetherJoinInIdOrder) {
  const Batch a = batch({10, 11, 12});
  const Batch b = batch({13, 20});
  const Batch c = batch({15, 16, 20, 21});
  const std::vector<std::vector<TextRecord>> in_order{a.records, b.records};
  // Wrapped in a Released only so that ids() can check each text along with its id.
  EXPECT_EQ(ids(Released{join_groups(in_order), {}}), (Ids{10, 11, 12, 13, 20}));
  // 15 and 16 belong between the 13 and 20 of the second group, 20 occurs in two groups, and the
  // last group is empty. The result must be eight ids in ascending order.
  const std::vector<std::vector<TextRecord>> interleaved{a.records, b.records, c.records, {}};
  const auto joined = join_groups(interleaved);
  EXPECT_EQ(ids(Released{joined, {}}), (Ids{10, 11, 12, 13, 15, 16, 20, 21}));
  std::uint64_t sequence = 0;
  const auto messages = write_group_messages(7, sequence, joined, 64 * 1024);
  ASSERT_EQ(messages.size(), 1u);
  auto read = read_group(messages[0]);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->header.first, 10);
  EXPECT_EQ(read->header.last, 21);
  // The header spans 10 to 21 while only eight records follow: gaps inside the range are allowed,
  // as only the first and last ids have to match.
  EXPECT_EQ(read->records.size(), 8u);
}

TEST(GroupMessage, RefusesWhatNoInstanceWrites) {
  const std::string r7 = direct_json(record(7));
  const std::string r9 = direct_json(record(9));
  struct Case {
    const char* what;
    std::string text;
  };
  // A message starts with a header line of the magic, the instance in hexadecimal, the sequence,
  // the first and last ids and the record count, followed by one record per line. Each row breaks
  // one of these rules, and the accepted messages at the end show the valid form.
  const Case cases[] = {
      {"empty", ""},
      {"a record of its own", r7},
      {"no line break after the header", "vf1 1 1 7 7 0"},
      {"another magic", "vf2 1 1 7 7 1\n" + r7 + "\n"},
      {"sequence 0", "vf1 1 0 7 7 1\n" + r7 + "\n"},
      {"instance too long", "vf1 11111111111111111 1 7 7 1\n" + r7 + "\n"},
      {"range backwards", "vf1 1 1 9 7 0\n"},
      {"id 0", "vf1 1 1 0 0 0\n"},
      {"a field too many", "vf1 1 1 7 7 1 1\n" + r7 + "\n"},
      {"fewer records than the count", "vf1 1 1 7 9 2\n" + r7 + "\n"},
      {"more records than the count", "vf1 1 1 7 7 1\n" + r7 + "\n" + r9 + "\n"},
      {"a count far beyond the text", "vf1 1 1 7 7 4000000000\n" + r7 + "\n"},
      {"no final line break", "vf1 1 1 7 7 1\n" + r7},
      {"first id not the range's", "vf1 1 1 6 9 2\n" + r7 + "\n" + r9 + "\n"},
      {"last id not the range's", "vf1 1 1 7 10 2\n" + r7 + "\n" + r9 + "\n"},
      {"ids out of order", "vf1 1 1 9 9 2\n" + r9 + "\n" + r7 + "\n"},
      {"the same id twice", "vf1 1 1 7 7 2\n" + r7 + "\n" + r7 + "\n"},
      {"a record without its id first", "vf1 1 1 7 7 1\n{\"lvl\":1,\"id\":7}\n"},
      {"an id with a leading zero", "vf1 1 1 7 7 1\n{\"id\":07,\"lvl\":1}\n"},
      {"a negative id", "vf1 1 1 7 7 1\n{\"id\":-7,\"lvl\":1}\n"},
      {"a record not closed", "vf1 1 1 7 7 1\n{\"id\":7,\"lvl\":1\n"},
      {"text that is not UTF-8", "vf1 1 1 7 7 1\n{\"id\":7,\"msg\":\"\xc3\x28\"}\n"},
      {"records after a count of 0", "vf1 1 1 7 7 0\n" + r7 + "\n"},
  };
  for (const auto& c : cases) {
    auto read = read_group(c.text);
    EXPECT_FALSE(read.has_value()) << c.what;
    // The error may only be read when there is no value, hence the condition; it must also say
    // something.
    if (!read) EXPECT_FALSE(read.error().empty()) << c.what;
  }
  // The smallest of each kind reads.
  EXPECT_TRUE(read_group("vf1 1 1 7 7 1\n" + r7 + "\n").has_value());
  // The largest values that fit are valid: sixteen hexadecimal digits for the instance and the
  // highest 64-bit sequence. With a count of 0 the range 7 to 9 needs no records after it.
  EXPECT_TRUE(read_group("vf1 ffffffffffffffff 18446744073709551615 7 9 0\n").has_value());
}

TEST(DirectRecord, ReadsWhatARecordWritesAndRefusesAnythingElse) {
  LogRecord full = record(42);
  full.lvl = Level::Error;
  full.log_t = DateTime::from_parts(1614848400, 250'000'000, 3600);
  full.create_t = DateTime::from_parts(1614848401, 123'456'000);
  full.app = "caf\xc3\xa9";
  full.meta = nlohmann::json::parse(R"({"host":"db1","tags":[1,{"a":null}]})");
  full.msg = "line\n\"quoted\"";
  // The two records cover log_t set and unset. The full one adds a time offset, fractions of a
  // second, nested metadata, a non-ASCII name and a message with a line break and quotes.
  for (const LogRecord& r : {full, record(1)}) {
    auto back = read_direct_record(direct_json(r));
    ASSERT_TRUE(back.has_value()) << direct_json(r) << ": " << back.error();
    // Compared through the JSON, so any field lost or altered in reading shows up as a difference
    // in the text.
    EXPECT_EQ(direct_json(*back), direct_json(r));
    // One line each, as a group message carries them.
    EXPECT_EQ(direct_json(r).find('\n'), std::string::npos);
  }

  // 200 nested arrays, used as the metadata of an otherwise valid record, to show that nesting
  // this deep is refused with an error.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Most rows change one field of a valid record. log_t may be null but not absent, create_t may
  // not be null, and a level of 4 is out of range.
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
    if (!read) EXPECT_FALSE(read.error().empty()) << text;
  }
}
