#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "db/postgres/pool_manager.hpp"
#include "db/postgres/retention.hpp"
#include "pg/partition_helpers.hpp"
#include "pg/store_helpers.hpp"
#include "support/async.hpp"
#include "support/pg_fixture.hpp"

using namespace std::chrono;
using varrow::config::PartitionExpiry;
using varrow::config::RetentionConfig;
using varrow::db::postgres::day_partition_name;
using varrow::db::postgres::RetentionReport;
using namespace varrow::testing;

namespace {

RetentionConfig retention(std::optional<seconds> max_age, std::uint64_t ahead,
                          PartitionExpiry expiry = PartitionExpiry::Exact) {
  RetentionConfig config;
  config.max_age = max_age;
  config.partitions_ahead = ahead;
  config.partition_expiry = expiry;
  return config;
}

RetentionReport pass(boost::asio::io_context& context, varrow::db::Pool& pool, const RetentionConfig& config) {
  auto report = run_until_done(context, varrow::db::postgres::retention_pass(pool, config, 10));
  for (const auto& failure : report.failures) ADD_FAILURE() << failure;
  return report;
}

// How many rows each message has.
std::map<std::string, int> counts(const PgDatabase& db) {
  std::map<std::string, int> out;
  const auto text = db.query_value(
      "SELECT string_agg(msg || '=' || n, ';' ORDER BY msg) "
      "FROM (SELECT msg, count(*) AS n FROM log_records GROUP BY msg) c");
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = std::min(rest.find(';'), rest.size());
    const auto item = rest.substr(0, end);
    const auto eq = item.rfind('=');
    out[std::string(item.substr(0, eq))] = std::stoi(std::string(item.substr(eq + 1)));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return out;
}

std::set<std::string> names_of(std::initializer_list<sys_days> days) {
  std::set<std::string> out;
  for (auto d : days) out.insert(day_partition_name(d));
  return out;
}

// `n` rows of message `msg` at the time the SQL expression `time` gives.
std::string rows(int n, const std::string& msg, const std::string& time) {
  return fmt::format(
      "INSERT INTO log_records (level, log_t, app, metadata, msg) "
      "SELECT 1, {} + g * interval '1 microsecond', 'a', '{{}}', '{}' FROM generate_series(1, {}) g;",
      time, msg, n);
}

}  // namespace

// Rows by effective time (log_t, else create_t) around a one-day age: only
// those past it go, whichever column gives their time. The plain table is
// never altered, whatever the partition settings say.
TEST(Retention, DeletesExactlyTheRecordsOlderThanTheMaximumAgeInBatches) {
  PgDatabase db;
  db.execute(
      "INSERT INTO log_records (level, log_t, create_t, app, metadata, msg) VALUES "
      "(1, now() - interval '3 days',     now(),                     'a', '{}', 'old source time'), "
      "(1, NULL,                          now() - interval '2 days', 'a', '{}', 'old creation, no source time'), "
      "(1, now() - interval '25 hours',   now(),                     'a', '{}', 'just past'), "
      "(1, now() - interval '23 hours',   now() - interval '5 days', 'a', '{}', 'recent source time, old creation'), "
      "(1, now() + interval '1 day',      now(),                     'a', '{}', 'future source time'), "
      "(1, NULL,                          now(),                     'a', '{}', 'new creation, no source time')");
  // Enough old rows for several batches.
  db.execute(
      "INSERT INTO log_records (level, log_t, app, metadata, msg) "
      "SELECT 0, now() - interval '10 days' - g * interval '1 second', 'bulk', '{}', 'bulk' "
      "FROM generate_series(1, 25) g");
  const auto definition = db.query_value(
      "SELECT string_agg(attname || ' ' || format_type(atttypid, atttypmod), ', ') "
      "FROM pg_attribute WHERE attrelid = 'log_records'::regclass AND attnum > 0");

  boost::asio::io_context context;
  auto pool = make_pool(db.config(), 2, context.get_executor());
  const auto config = retention(24h, RetentionConfig::default_partitions_ahead);
  auto first = pass(context, *pool, config);
  EXPECT_EQ(first.partitioned, false);
  EXPECT_EQ(first.deleted, 28u);
  EXPECT_EQ(db.query_value("SELECT string_agg(msg, ', ' ORDER BY id) FROM log_records"),
            "recent source time, old creation, future source time, new creation, no source time");

  EXPECT_EQ(pass(context, *pool, config).deleted, 0u);
  EXPECT_TRUE(first.created.empty());
  EXPECT_EQ(db.query_value("SELECT relkind FROM pg_class WHERE oid = 'log_records'::regclass"), "r");
  EXPECT_EQ(db.query_value("SELECT count(*) FROM pg_inherits"), "0");
  EXPECT_EQ(db.query_value("SELECT string_agg(attname || ' ' || format_type(atttypid, atttypmod), ', ') "
                           "FROM pg_attribute WHERE attrelid = 'log_records'::regclass AND attnum > 0"),
            definition);
}

// Days -6 to -3 have partitions, the age is three days. Whole expired days are
// dropped; what is past the age elsewhere is deleted row by row (in the day
// that holds the cut-off only when expiry is exact); today and the days ahead
// get partitions, and today's takes its rows over from the default one.
TEST(RetentionPartitioned, DropsExpiredDaysDeletesExpiredRowsElsewhereAndKeepsDaysAhead) {
  struct Case {
    PartitionExpiry expiry;
    bool straddling_rows_deleted;
  };
  for (const Case& c : {Case{PartitionExpiry::Exact, true}, Case{PartitionExpiry::WholeDays, false}}) {
    SCOPED_TRACE(c.straddling_rows_deleted ? "exact" : "whole days");
    boost::asio::io_context context;
    PartitionedDatabase db;
    const sys_days today = server_today(db);
    {
      auto adapter = open_adapter(context, db.config());
      for (int d = -6; d <= -3; ++d) create_partition(context, adapter->connection(), today + days(d));
    }
    const std::string midnight = "date_trunc('day', now(), 'UTC')";
    for (int d = -6; d <= -4; ++d) {
      db.execute(rows(40, fmt::format("day {}", d),
                      fmt::format("{} - interval '{} days' + interval '12 hours'", midnight, -d)));
    }
    // Day -3 holds the cut-off: half-way between its start and the cut-off,
    // and half-way between the cut-off and its end.
    db.execute(
        rows(20, "straddling, expired", midnight + " - interval '3 days' + (now() - " + midnight + ") / 2") +
        rows(20, "straddling, young", "now() - interval '3 days' + (" + midnight + " + interval '1 day' - now()) / 2") +
        rows(30, "default, expired", "timestamptz '2019-01-01 00:00+00'") +
        rows(10, "default, ahead", "now() + interval '30 days'") + rows(10, "recent", "now()") +
        "INSERT INTO log_records (level, log_t, create_t, app, metadata, msg) "
        "SELECT 1, NULL, now() - interval '10 days', 'a', '{}', 'default, expired creation' "
        "FROM generate_series(1, 10);");
    ASSERT_EQ(db.query_value("SELECT count(*) FROM log_records_default"), "60");

    auto pool = make_pool(db.config(), 2, context.get_executor());
    const auto report = pass(context, *pool, retention(72h, 2, c.expiry));
    EXPECT_EQ(report.partitioned, true);
    EXPECT_EQ(std::set<std::string>(report.dropped.begin(), report.dropped.end()),
              names_of({today - days(6), today - days(5), today - days(4)}));
    EXPECT_EQ(std::set<std::string>(report.created.begin(), report.created.end()),
              names_of({today, today + days(1), today + days(2)}));
    auto expected_partitions = names_of({today - days(3), today, today + days(1), today + days(2)});
    expected_partitions.insert("log_records_default");
    EXPECT_EQ(partition_names(db), expected_partitions);

    std::map<std::string, int> kept{{"straddling, young", 20}, {"default, ahead", 10}, {"recent", 10}};
    if (!c.straddling_rows_deleted) kept["straddling, expired"] = 20;
    EXPECT_EQ(counts(db), kept);
    // Dropped rows are not counted as deleted ones.
    EXPECT_EQ(report.deleted, c.straddling_rows_deleted ? 60u : 40u);
    EXPECT_EQ(db.query_value(fmt::format("SELECT count(*) FROM {} WHERE msg = 'recent'", day_partition_name(today))),
              "10");
    // A partition made by the service samples its metadata as the parent does.
    EXPECT_EQ(db.query_value(fmt::format("SELECT attstattarget FROM pg_attribute WHERE attrelid = '{}'::regclass "
                                         "AND attname = 'metadata'",
                                         day_partition_name(today + days(2)))),
              db.query_value("SELECT attstattarget FROM pg_attribute WHERE attrelid = 'log_records'::regclass "
                             "AND attname = 'metadata'"));
    EXPECT_NE(db.query_value("SELECT attstattarget FROM pg_attribute WHERE attrelid = 'log_records'::regclass "
                             "AND attname = 'metadata'"),
              "-1");

    const auto again = pass(context, *pool, retention(72h, 2, c.expiry));
    EXPECT_TRUE(again.created.empty());
    EXPECT_TRUE(again.dropped.empty());
    EXPECT_EQ(again.deleted, 0u);
  }
}

// Partitions that are not the service's own are never dropped, however old,
// whether their name is another or the pattern's over another range; their
// expired rows go row by row. While they exist, the service creates none.
TEST(RetentionPartitioned, NeverDropsAPartitionItDidNotMake) {
  boost::asio::io_context context;
  PartitionedDatabase db;
  const sys_days today = server_today(db);
  const std::string two_days = day_partition_name(today - days(20));
  db.execute(
      fmt::format("CREATE TABLE log_records_2019_01 PARTITION OF log_records FOR VALUES FROM ('2019-01-01 00:00+00') "
                  "TO ('2019-02-01 00:00+00');"
                  "CREATE TABLE {} PARTITION OF log_records FOR VALUES FROM ('{}') TO ('{}');",
                  two_days, utc_midnight(today - days(20)), utc_midnight(today - days(18))));
  {
    auto adapter = open_adapter(context, db.config());
    create_partition(context, adapter->connection(), today - days(10));
  }
  db.execute(rows(15, "month", "timestamptz '2019-01-15 00:00+00'") +
             rows(15, "two days", "now() - interval '19 days'") + rows(15, "own day", "now() - interval '10 days'") +
             rows(5, "recent", "now()"));

  auto pool = make_pool(db.config(), 2, context.get_executor());
  const auto report = pass(context, *pool, retention(72h, 2));
  EXPECT_EQ(report.dropped, std::vector<std::string>{day_partition_name(today - days(10))});
  EXPECT_TRUE(report.created.empty());
  EXPECT_TRUE(report.foreign_partition.has_value());
  EXPECT_EQ(partition_names(db), (std::set<std::string>{"log_records_2019_01", two_days, "log_records_default"}));
  EXPECT_EQ(counts(db), (std::map<std::string, int>{{"recent", 5}}));
  EXPECT_EQ(report.deleted, 30u);
}

// Without a maximum age nothing is deleted or dropped, and the days ahead
// are kept all the same.
TEST(RetentionPartitioned, WithoutAMaximumAgeOnlyCreatesTheDaysAhead) {
  boost::asio::io_context context;
  PartitionedDatabase db;
  const sys_days today = server_today(db);
  {
    auto adapter = open_adapter(context, db.config());
    create_partition(context, adapter->connection(), today - days(400));
  }
  db.execute(rows(5, "old", "now() - interval '400 days'") + rows(5, "older", "now() - interval '800 days'"));
  auto pool = make_pool(db.config(), 2, context.get_executor());
  const auto report = pass(context, *pool, retention(std::nullopt, 1));
  EXPECT_EQ(std::set<std::string>(report.created.begin(), report.created.end()), names_of({today, today + days(1)}));
  EXPECT_TRUE(report.dropped.empty());
  EXPECT_EQ(counts(db), (std::map<std::string, int>{{"old", 5}, {"older", 5}}));
}
