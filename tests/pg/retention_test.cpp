/*
 * Fills a fresh database with rows on both sides of a 24-hour limit, runs one retention pass on a
 * pool and checks both the reported count and the rows left. A second pass with the same arguments
 * then has to find nothing, so the first must have gone on past a single batch.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>

#include "db/postgres/pool_manager.hpp"
#include "db/postgres/retention.hpp"
#include "support/async.hpp"
#include "support/pg_fixture.hpp"

using namespace std::chrono_literals;
using varrow::testing::PgDatabase;
using varrow::testing::run_until_done;

// Rows by effective time (log_t, else create_t) around a one-day age: only
// those past it go, whichever column gives their time.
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

  boost::asio::io_context context;
  auto pool = varrow::db::postgres::create_pool(db.config(), 2, context.get_executor());
  auto pass = run_until_done(context, varrow::db::postgres::retention_pass(*pool, 24h, 10));
  ASSERT_TRUE(pass.has_value()) << pass.error();
  // 3 of the 6 hand-written rows are past 24 hours (3 days, 2 days, 25 hours) and so are all 25
  // bulk rows: 3 + 25 = 28.
  EXPECT_EQ(*pass, 28u);
  // Three rows, not five: the first and the last message contain a comma of their own.
  EXPECT_EQ(db.query_value("SELECT string_agg(msg, ', ' ORDER BY id) FROM log_records"),
            "recent source time, old creation, future source time, new creation, no source time");

  // Nothing ages past the limit between the two passes, as the nearest row has an hour left.
  auto again = run_until_done(context, varrow::db::postgres::retention_pass(*pool, 24h, 10));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, 0u);
}
