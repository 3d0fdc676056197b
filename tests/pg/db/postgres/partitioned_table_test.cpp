// The table partitioned by day (sql/partitioned-schema.sql) under the
// service's own statements: where rows land, and that storing, listing,
// replay and the application list answer exactly as on the plain table.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "pg/partition_helpers.hpp"
#include "pg/store_helpers.hpp"
#include "support/async.hpp"
#include "support/pg_fixture.hpp"
#include "support/records.hpp"

namespace net = boost::asio;
using namespace varrow;
using namespace varrow::testing;
using namespace std::chrono;
using nlohmann::json;

namespace {

sys_days date(int y, unsigned m, unsigned d) { return sys_days(year(y) / month(m) / day(d)); }

using varrow::testing::at;

// One record to store and the place where it should land. The message doubles as the key by which
// a test finds the row again, so messages must differ, and they must hold no single quote, because
// they are pasted into SQL.
struct Row {
  Level lvl;
  // Kept as text with its offset, because the written date may differ from the UTC day:
  // 2021-03-05T00:30:00+01:00 is 23:30 on the 4th in UTC.
  const char* log_t;
  const char* app;
  json meta;
  const char* msg;
  const char* partition;  // where it belongs when 2021-03-04 to 06 have partitions
};

// Around the edges of the days: offsets, the last microsecond, the first
// instant, and times that no partition holds.
const std::vector<Row> kSingles = {
    {Level::Info, "2021-03-04T10:00:00+01:00", "web", {{"host", "db1"}}, "disk full", "log_records_p20210304"},
    {Level::Error,
     "2021-03-05T00:30:00+01:00",
     "db",
     {{"host", "db2"}},
     "late in the UTC day",
     "log_records_p20210304"},
    {Level::Warning, "2021-03-05T23:59:59.999999Z", "web", json::object(), "last microsecond", "log_records_p20210305"},
    {Level::Debug, "2021-03-06T00:00:00Z", "cache", {{"host", "db1"}}, "first instant", "log_records_p20210306"},
    {Level::Info, "2021-03-07T00:00:00Z", "web", json::object(), "the day after the last", "log_records_default"},
    {Level::Info, "2019-06-01T08:00:00-05:00", "db", json::object(), "long before", "log_records_default"},
};
// Stored by one call that spans two partitions. 'grouped early', 09:00 at +09:00, is midnight UTC,
// the very first instant of the 6th.
const std::vector<Row> kGroup = {
    {Level::Warning, "2021-03-05T08:00:00Z", "web", {{"host", "db1"}}, "disk slow", "log_records_p20210305"},
    {Level::Error, "2021-03-06T09:00:00+09:00", "db", {{"n", 5}}, "grouped early", "log_records_p20210306"},
    {Level::Info, "2021-03-06T23:00:00Z", "queue", json::object(), "grouped late", "log_records_p20210306"},
};

LogRequest request_of(const Row& row) { return make_request(row.lvl, row.log_t, row.app, row.meta, row.msg); }

// Flattens a listing into text such as "1:disk full 2:...", ids included, so that two databases
// can be compared by string. A failure becomes a line that starts with "error", which the caller's
// checks look for. Messages must hold no colon, since records are counted by it.
std::string listed(const Result<std::vector<LogRecord>, db::Error>& records) {
  if (!records) return "error: " + records.error().message;
  std::string out;
  for (const auto& r : *records) out += fmt::format("{}:{} ", r.id, r.msg);
  return out;
}

// Stores the rows through the service's statements (one by one, as a group,
// and one without log_t by hand), then lists, pages, filters, replays and
// lists the applications; one line per answer.
std::vector<std::string> exercise(net::io_context& context, const PgDatabase& db, bool partitioned) {
  auto adapter = open_adapter(context, db.config());
  // The partitions for the 4th, 5th and 6th must exist before the first row is stored; otherwise
  // those rows would go to the default partition.
  if (partitioned) {
    for (sys_days day = date(2021, 3, 4); day <= date(2021, 3, 6); day += days(1)) {
      create_partition(context, adapter->connection(), day);
    }
  }
  std::vector<std::string> lines;
  for (const auto& row : kSingles) {
    auto stored = run_until_done(context, adapter->store_log(request_of(row)));
    lines.push_back(stored ? fmt::format("stored {}", stored->id) : "error: " + stored.error().message);
  }
  std::vector<LogRequest> group;
  for (const auto& row : kGroup) group.push_back(request_of(row));
  auto stored = run_until_done(context, adapter->store_logs(group));
  // A group that fails as a whole adds one line instead of three, which shifts the lines after it.
  if (!stored) {
    lines.push_back("error: " + stored.error().message);
  } else {
    // The group can succeed while a single row has no result, so each one is checked before its id
    // is read.
    for (const auto& row : *stored) lines.push_back(row ? fmt::format("stored {}", row->id) : "error: row");
  }
  // create_t is given explicitly: it decides this row's place in the listing and its partition,
  // and a value from the clock would differ between the two databases.
  db.execute(
      "INSERT INTO log_records (level, log_t, create_t, app, metadata, msg) "
      "VALUES (1, NULL, '2021-03-05T12:00:00Z', 'web', '{\"host\": \"db1\"}', 'no source time')");

  auto list = [&](const db::LogFilter& filter) { return listed(run_until_done(context, adapter->get_logs(filter))); };
  db::LogFilter all;
  auto everything = run_until_done(context, adapter->get_logs(all));
  lines.push_back(listed(everything));
  // Index 3 needs at least four records. After a failed or short listing no line is added here,
  // and the line above already shows why.
  if (everything && everything->size() > 3) {
    db::LogFilter next_page;
    // The fourth record is 'first instant', which shares midnight UTC of the 6th with 'grouped
    // early'. The page therefore breaks right after a tie in time and at the border between two
    // partitions.
    next_page.last_loaded_record = (*everything)[3].id;
    lines.push_back(list(next_page));
  }
  db::LogFilter window;
  // From noon on the 4th to noon on the 6th: the window cuts through two partitions and covers the
  // one between. 'disk full', 09:00 UTC on the 4th, and 'grouped late', 23:00 on the 6th, fall
  // outside.
  window.min_time = at("2021-03-04T12:00:00Z");
  window.max_time = at("2021-03-06T12:00:00Z");
  lines.push_back(list(window));
  db::LogFilter narrow;
  // Four rows pass all three conditions: 'disk full', 'disk slow', 'first instant' and 'no source
  // time'. They lie in three different partitions.
  narrow.apps = std::vector<std::string>{"web", "cache"};
  narrow.search_regex = "^disk|first|source";
  narrow.meta = {{"host", "db1"}};
  lines.push_back(list(narrow));

  lines.push_back(listed(run_until_done(context, adapter->get_logs_after(2, all, 100))));
  db::LogFilter web;
  web.apps = std::vector<std::string>{"web"};
  // Of the rows stored through the adapter, only 'last microsecond' and 'disk slow' are from "web"
  // at Warning; both lie in the partition of the 5th.
  web.min_level = Level::Warning;
  lines.push_back(listed(run_until_done(context, adapter->get_logs_after(0, web, 2))));

  auto apps = run_until_done(context, adapter->get_apps());
  if (apps) {
    std::sort(apps->begin(), apps->end());  // the database's order is free
    lines.push_back(fmt::format("apps {}", fmt::join(*apps, ",")));
  } else {
    lines.push_back("error: " + apps.error().message);
  }
  return lines;
}

}  // namespace

TEST(PgPartitionedTable, TheServicesStatementsAnswerAsOnThePlainTable) {
  net::io_context context;
  PgDatabase plain;
  PartitionedDatabase partitioned;
  const auto on_plain = exercise(context, plain, false);
  const auto on_partitioned = exercise(context, partitioned, true);
  // Equality alone would also hold if both sides failed in the same way, so the checks that follow
  // are needed as well.
  EXPECT_EQ(on_partitioned, on_plain);

  // Neither side failed, and the full listing holds every stored row.
  for (const auto& line : on_partitioned) EXPECT_EQ(line.rfind("error", 0), std::string::npos) << line;
  // The extra one is the row inserted by hand: 6 + 3 + 1 = 10.
  const auto stored = kSingles.size() + kGroup.size() + 1;
  EXPECT_EQ(partitioned.query_value("SELECT count(*) FROM log_records"), std::to_string(stored));
  // Nine lines for the stored rows come first, one each, so the full listing is the line at index
  // 9.
  const auto& everything = on_partitioned.at(kSingles.size() + kGroup.size());
  EXPECT_EQ(static_cast<std::size_t>(std::count(everything.begin(), everything.end(), ':')), stored) << everything;
}

TEST(PgPartitionedTable, RowsLandInTheirUtcDaysPartitionAndTheRestInTheDefaultOne) {
  net::io_context context;
  PartitionedDatabase db;
  (void)exercise(context, db, true);
  std::vector<Row> rows = kSingles;
  rows.insert(rows.end(), kGroup.begin(), kGroup.end());
  for (const auto& row : rows) {
    // tableoid names the table that physically holds a row, even when the query goes through the
    // parent table.
    EXPECT_EQ(db.query_value(fmt::format("SELECT tableoid::regclass::text FROM log_records WHERE msg = '{}'", row.msg)),
              row.partition)
        << row.msg << " at " << row.log_t;
  }
  // Without log_t, create_t decides.
  EXPECT_EQ(db.query_value("SELECT tableoid::regclass::text FROM log_records WHERE msg = 'no source time'"),
            "log_records_p20210305");
}

// A day's partition made after records of that day arrived takes them over
// from the default partition, ids and all; the identity goes on above them.
TEST(PgPartitionedTable, CreatingADayTakesItsRowsOutOfTheDefaultPartition) {
  net::io_context context;
  PartitionedDatabase db;
  auto adapter = open_adapter(context, db.config());
  std::vector<LogRequest> early;
  // The middle time is 01:00 UTC on the 6th, so it must stay in the default partition when the 5th
  // gets its own. Each time also serves as the message, which lets the checks below name the rows.
  for (const char* t : {"2021-03-05T01:00:00Z", "2021-03-05T23:00:00-02:00", "2021-03-05T22:00:00Z"}) {
    early.push_back(make_request(Level::Info, t, "web", json::object(), t));
  }
  ASSERT_TRUE(run_until_done(context, adapter->store_logs(early)));
  // Ids and messages together: comparing this text again after the move shows that no row was
  // lost, doubled or renumbered.
  const std::string before =
      db.query_value("SELECT string_agg(id || ' ' || msg, ', ' ORDER BY id) FROM log_records").value();
  EXPECT_EQ(db.query_value("SELECT count(*) FROM log_records_default"), "3");

  create_partition(context, adapter->connection(), date(2021, 3, 5));
  EXPECT_EQ(db.query_value("SELECT string_agg(msg, ', ' ORDER BY id) FROM log_records_p20210305"),
            "2021-03-05T01:00:00Z, 2021-03-05T22:00:00Z");
  EXPECT_EQ(db.query_value("SELECT string_agg(msg, ', ' ORDER BY id) FROM log_records_default"),
            "2021-03-05T23:00:00-02:00");
  EXPECT_EQ(db.query_value("SELECT string_agg(id || ' ' || msg, ', ' ORDER BY id) FROM log_records"), before);

  auto later = run_until_done(context, adapter->store_log(early[0]));
  ASSERT_TRUE(later) << later.error().message;
  // The new row is left out of the maximum, or it would be compared with itself. Its id must be
  // above those of the moved rows and of the one that stayed.
  EXPECT_GT(
      later->id,
      std::stoll(db.query_value("SELECT max(id) FROM log_records WHERE id <> " + std::to_string(later->id)).value()));
  EXPECT_EQ(db.query_value(fmt::format("SELECT tableoid::regclass::text FROM log_records WHERE id = {}", later->id)),
            "log_records_p20210305");
}

// What another instance did since the catalog was read is found done: a day
// is created and dropped once, and the second try changes nothing.
TEST(PgPartitionedTable, CreatingOrDroppingADayTwiceActsOnce) {
  net::io_context context;
  PartitionedDatabase db;
  auto adapter = open_adapter(context, db.config());
  auto& connection = adapter->connection();
  const sys_days day = date(2021, 3, 5);
  // No partition exists yet for this day, so the row starts in the default one and gives the first
  // creation something to move.
  ASSERT_TRUE(run_until_done(
      context, adapter->store_log(make_request(Level::Info, "2021-03-05T10:00:00Z", "web", json::object(), "kept"))));
  // `acts` is the result expected from the call: true if it changed something, false if it found
  // the work already done.
  struct Step {
    bool create;
    bool acts;
  };
  // The order matters: each step relies on the state left by the one before, with the repeat
  // directly after the call it repeats.
  for (const Step& step : {Step{true, true}, Step{true, false}, Step{false, true}, Step{false, false}}) {
    auto done = run_until_done(context, step.create ? db::postgres::create_day_partition(connection, day)
                                                    : db::postgres::drop_day_partition(connection, day));
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(*done, step.acts) << (step.create ? "create" : "drop");
    // Checked after the repeats too, so a second create must leave the partition in place and a
    // second drop must leave it gone.
    EXPECT_EQ(partition_names(db).count("log_records_p20210305"), step.create ? 1u : 0u);
  }
  // The second creation moved nothing out and back; the drop took the row.
  EXPECT_EQ(db.query_value("SELECT count(*) FROM log_records"), "0");
}
