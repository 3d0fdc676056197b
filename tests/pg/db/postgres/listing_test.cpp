// The log listing against a real server: every filter, paging and the page size.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "pg/store_helpers.hpp"
#include "support/async.hpp"
#include "support/pg_fixture.hpp"
#include "support/records.hpp"

namespace net = boost::asio;
using namespace varrow;
using namespace varrow::testing;

namespace {

using varrow::testing::at;

// Keeps the records' order, so comparing the result with an expected vector checks the sorting as
// well as the selection.
std::vector<std::string> messages(const std::vector<LogRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.msg);
  return out;
}

// Seven rows with distinct effective times on 2021-03-04 (UTC), newest first:
//   null host 09:00:06, disk done 09:00:05, disk slow 09:00:04 (no log_t: its
//   create_t), cpu hot 09:00:03, a disk is full 09:00:02, disk full 09:00:01,
//   number host 09:00:00.5 (log_t, though its create_t is years later).
class PgListing : public ::testing::Test {
 protected:
  // Insertion order differs from time order on purpose: 'number host' goes in last but is the
  // oldest by log_t, and its create_t of 2030 would make it the newest. Sorting by id or by
  // create_t alone would therefore put it first instead of last.
  void SetUp() override {
    db_.execute(R"SQL(
      INSERT INTO log_records (level, log_t, create_t, app, metadata, msg) VALUES
        (1, '2021-03-04T09:00:01Z', now(), 'web', '{"host": "db1", "n": 5}', 'disk full'),
        (2, '2021-03-04T09:00:02Z', now(), 'db', '{"host": "db2"}', 'a disk is full'),
        (3, '2021-03-04T09:00:03Z', now(), 'Web', '{"host": "db1", "role": "primary"}', 'cpu hot'),
        (0, NULL, '2021-03-04T09:00:04Z', 'cache', '{"host": "db1", "k''\"\\": "v''\"\\"}', 'disk slow'),
        (1, '2021-03-04T09:00:05Z', now(), 'web', '[1, 2]', 'disk done'),
        (1, '2021-03-04T09:00:06Z', now(), 'web', '{"host": null}', 'null host'),
        (1, '2021-03-04T09:00:00.5Z', '2030-01-01T00:00:00Z', 'web', '{"host": 5}', 'number host')
    )SQL");
    adapter_ = open_adapter(context_, db_.config());
  }

  // The message is pasted into the SQL text as it is, so it must hold no single quote, and it
  // should name exactly one row. With no such row, value() throws and the test fails there.
  std::int64_t id_of(const std::string& msg) {
    return std::stoll(db_.query_value("SELECT id FROM log_records WHERE msg = '" + msg + "'").value());
  }

  // Drives the context until the listing is complete and hands back the Result unopened, so a test
  // can examine a failure as well as the records.
  Result<std::vector<LogRecord>, db::Error> list(const db::LogFilter& filter) {
    return run_until_done(context_, adapter_->get_logs(filter));
  }

  // Members are destroyed in reverse order: the adapter goes first, while the context and the
  // database it uses still exist.
  PgDatabase db_;
  net::io_context context_;
  std::unique_ptr<db::postgres::PostgresAdapter> adapter_;
};

}  // namespace

TEST_F(PgListing, EachFilterKeepsExactlyItsRecordsNewestFirst) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    db::LogFilter filter;
    V expected;
  };
  // Starts from a default filter, so a case differs from "no filter" only in the fields its lambda
  // sets. The parameter is generic because each lambda has its own type.
  auto filter = [](auto set) {
    db::LogFilter f;
    set(f);
    return f;
  };
  const V all{"null host", "disk done", "disk slow", "cpu hot", "a disk is full", "disk full", "number host"};
  const Case cases[] = {
      {"no filter", {}, all},
      {"min_time is exclusive", filter([](auto& f) { f.min_time = at("2021-03-04T09:00:03Z"); }),
       V{"null host", "disk done", "disk slow"}},
      {"max_time is exclusive", filter([](auto& f) { f.max_time = at("2021-03-04T09:00:03Z"); }),
       V{"a disk is full", "disk full", "number host"}},
      {"a NULL log_t counts by create_t", filter([](auto& f) {
         // Both bounds are exclusive: 'disk full' at 09:00:01 and 'disk slow', whose create_t is
         // 09:00:04, fall exactly on them and drop out, which leaves the rows at 09:00:02 and
         // 09:00:03.
         f.min_time = at("2021-03-04T09:00:01Z");
         f.max_time = at("2021-03-04T09:00:04Z");
       }),
       V{"cpu hot", "a disk is full"}},
      {"bounds compare instants", filter([](auto& f) { f.min_time = at("2021-03-04T11:00:03+02:00"); }),
       V{"null host", "disk done", "disk slow"}},
      {"empty apps", filter([](auto& f) { f.apps = std::vector<std::string>{}; }), all},
      {"two apps", filter([](auto& f) {
         // A record needs to match one of the names, not all. 'cpu hot' stays out because its app
         // is "Web", and 'disk slow' because its app is "cache".
         f.apps = std::vector<std::string>{"web", "db"};
       }),
       V{"null host", "disk done", "a disk is full", "disk full", "number host"}},
      {"apps are case-sensitive", filter([](auto& f) { f.apps = std::vector<std::string>{"Web"}; }), V{"cpu hot"}},
      {"anchored regex", filter([](auto& f) { f.search_regex = "^disk"; }), V{"disk done", "disk slow", "disk full"}},
      {"regex anywhere", filter([](auto& f) { f.search_regex = "disk"; }),
       V{"disk done", "disk slow", "a disk is full", "disk full"}},
      {"meta string", filter([](auto& f) {
         f.meta = {{"host", "db1"}};
       }),
       V{"disk slow", "cpu hot", "disk full"}},
      {"meta number as text", filter([](auto& f) {
         // The stored value is the JSON number 5, while the filter holds text; they match by the
         // number's text form. 'disk full' also has a 5, but under the key "n".
         f.meta = {{"host", "5"}};
       }),
       V{"number host"}},
      {"meta JSON null matches nothing", filter([](auto& f) {
         // The row 'null host' has the key with a JSON null, which is not the same as the text
         // "null".
         f.meta = {{"host", "null"}};
       }),
       V{}},
      {"both meta pairs must match", filter([](auto& f) {
         // The host alone would keep three rows; only 'cpu hot' has the role too.
         f.meta = {{"host", "db1"}, {"role", "primary"}};
       }),
       V{"cpu hot"}},
      {"meta quotes and backslashes are literal", filter([](auto& f) {
         f.meta = {{"k'\"\\", "v'\"\\"}};
       }),
       V{"disk slow"}},
      {"meta key is never SQL", filter([](auto& f) {
         // Pasted into the statement, this key would close its quotes and add a condition that is
         // true for all rows. Taken as a plain key, it is one that no row has.
         f.meta = {{"host' OR '1'='1", "db1"}};
       }),
       V{}},
      {"filters combine", filter([](auto& f) {
         // Each condition removes something the others let through: the app drops 'a disk is full'
         // and 'disk slow', the regex drops 'null host' and 'number host'. The time bound is below
         // the oldest row, at 09:00:00.5, and removes nothing.
         f.apps = std::vector<std::string>{"web"};
         f.search_regex = "disk";
         f.min_time = at("2021-03-04T09:00:00Z");
       }),
       V{"disk done", "disk full"}},
  };
  for (const auto& c : cases) {
    auto listed = list(c.filter);
    // A failed listing ends the test here, since there is nothing to dereference; a wrong
    // selection below is only noted and the remaining cases still run.
    ASSERT_TRUE(listed) << c.name << ": " << listed.error().message;
    EXPECT_EQ(messages(*listed), c.expected) << c.name;
  }
}

TEST_F(PgListing, PagingContinuesAfterTheLastRecordHeldByTimeThenId) {
  db::LogFilter after_slow;
  // The cursor row has no log_t, so its place in the order has to come from its create_t,
  // 09:00:04. The page starts after it and does not repeat it.
  after_slow.last_loaded_record = id_of("disk slow");
  auto listed = list(after_slow);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(messages(*listed), (std::vector<std::string>{"cpu hot", "a disk is full", "disk full", "number host"}));

  db::LogFilter unknown;
  // Far above the ids in use, so no row has it. An unknown cursor gives an empty page, not an
  // error and not the first page again.
  unknown.last_loaded_record = id_of("null host") + 1000;
  auto none = list(unknown);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A twin sharing the effective time of "cpu hot" has the higher id, so it
  // comes first; a page ending at either twin continues with the rest.
  db_.execute(
      "INSERT INTO log_records (level, log_t, app, metadata, msg) "
      "VALUES (1, '2021-03-04T09:00:03Z', 'web', '{}', 'cpu twin')");
  auto all = list({});
  ASSERT_TRUE(all);
  EXPECT_EQ(messages(*all), (std::vector<std::string>{"null host", "disk done", "disk slow", "cpu twin", "cpu hot",
                                                      "a disk is full", "disk full", "number host"}));
  db::LogFilter after_twin;
  // 'cpu hot' has the same time and a lower id, so it must still follow. A cursor that compared
  // times alone would skip it.
  after_twin.last_loaded_record = id_of("cpu twin");
  auto next = list(after_twin);
  ASSERT_TRUE(next);
  EXPECT_EQ(messages(*next), (std::vector<std::string>{"cpu hot", "a disk is full", "disk full", "number host"}));
  db::LogFilter after_hot;
  // The reverse case: the twin has the same time but a higher id, so it was already listed and
  // must not return.
  after_hot.last_loaded_record = id_of("cpu hot");
  auto last = list(after_hot);
  ASSERT_TRUE(last);
  EXPECT_EQ(messages(*last), (std::vector<std::string>{"a disk is full", "disk full", "number host"}));
}

TEST_F(PgListing, PagingThroughRecordsThatAllShareOneTimeSeesEachOnceInIdOrder) {
  // Removes the seven rows of SetUp, so that the page sizes below count only the new ones.
  db_.execute("DELETE FROM log_records");
  db_.execute(
      "INSERT INTO log_records (level, log_t, app, metadata, msg) "
      "SELECT 1, '2022-01-01T00:00:00Z', 'same', '{}', 'same ' || i FROM generate_series(1, 150) AS i");
  std::vector<std::int64_t> ids;
  std::vector<std::size_t> sizes;
  db::LogFilter page;
  for (;;) {
    auto listed = list(page);
    ASSERT_TRUE(listed) << listed.error().message;
    if (listed->empty()) break;
    sizes.push_back(listed->size());
    for (const auto& r : *listed) ids.push_back(r.id);
    // The last record of a page is the cursor for the next; the loop ends at the first empty page.
    page.last_loaded_record = listed->back().id;
  }
  // 150 rows make 70 + 70 + 10; the fourth request finds nothing and ends the loop.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{70, 70, 10}));
  ASSERT_EQ(ids.size(), 150u);
  // Ascending when read backwards means descending ids across the page borders too, not just
  // within a page.
  EXPECT_TRUE(std::is_sorted(ids.rbegin(), ids.rend()));
  // In a sorted sequence equal ids would be neighbours, so finding no equal pair proves that no
  // record came twice. With the count of 150, none was missed either.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST_F(PgListing, AnInvalidRegularExpressionIsAFailureAndTheConnectionStaysUsable) {
  db::LogFilter bad;
  bad.search_regex = "(";
  auto listed = list(bad);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, db::ErrorKind::Unknown);
  EXPECT_NE(listed.error().message.find("regular expression"), std::string::npos) << listed.error().message;

  // Uses the same adapter as the failed listing, which is what shows that its connection survived.
  auto after = list({});
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->size(), 7u);
}

TEST_F(PgListing, AStoredLevelOutsideTheEnumFailsTheListingWithItsKind) {
  db_.execute(
      "INSERT INTO log_records (level, log_t, app, metadata, msg) "
      "VALUES (7, '2021-03-04T10:00:00Z', 'other', '{}', 'level seven')");
  auto listed = list({});
  ASSERT_FALSE(listed);
  // One unreadable row fails the whole page; the six or seven good ones are not returned in part.
  EXPECT_EQ(listed.error().kind, db::ErrorKind::UnknownEnumRepr);
  EXPECT_EQ(listed.error().message, "7 cannot be mapped to Level enum");

  // Rows that are not on the page do not matter.
  db::LogFilter older;
  // The bound is exclusive, so the row at exactly 10:00:00 is left out and the listing succeeds
  // although the row is still stored.
  older.max_time = at("2021-03-04T10:00:00Z");
  EXPECT_TRUE(list(older));
}

TEST_F(PgListing, PagesHoldSeventyRecordsAndPageThroughAllOfThem) {
  db_.execute(
      "INSERT INTO log_records (level, log_t, app, metadata, msg) "
      "SELECT 1, '2022-01-01T00:00:00Z'::timestamptz + i * interval '1 second', 'bulk', '{}', 'bulk ' || i "
      "FROM generate_series(1, 80) AS i");
  std::vector<std::string> seen;
  db::LogFilter page;
  std::vector<std::size_t> sizes;
  for (;;) {
    auto listed = list(page);
    ASSERT_TRUE(listed) << listed.error().message;
    if (listed->empty()) break;
    sizes.push_back(listed->size());
    for (std::size_t i = 1; i < listed->size(); ++i) {
      // The effective time is log_t or, without it, create_t. The times here are all distinct, so
      // each neighbour must be strictly newer than the next.
      auto newer = (*listed)[i - 1].log_t.value_or((*listed)[i - 1].create_t);
      auto older = (*listed)[i].log_t.value_or((*listed)[i].create_t);
      EXPECT_EQ(newer.instant_cmp(older), std::strong_ordering::greater);
    }
    for (const auto& r : *listed) seen.push_back(r.msg);
    page.last_loaded_record = listed->back().id;
  }
  // 80 new rows and the 7 of SetUp make 87, that is 70 + 17.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{70, 17}));
  EXPECT_EQ(seen.front(), "bulk 80");
  EXPECT_EQ(seen.back(), "number host");
  // Sorting destroys the listing order, so the checks of front and back must come before it;
  // unique needs it, as it only finds neighbouring duplicates.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}
