// How far the ids of log_records are settled, for the live feed shared by
// several instances: the highest id stored, given only once every
// transaction that could still commit an id below it has ended.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "db/postgres/postgres_adapter.hpp"
#include "pg/store_helpers.hpp"
#include "support/async.hpp"
#include "support/pg_fixture.hpp"

namespace net = boost::asio;
using namespace varrow;
using namespace varrow::testing;
using namespace std::chrono_literals;

TEST(SettledId, GivesTheHighestIdOnceTheWritersThatCouldCommitBelowItHaveEnded) {
  net::io_context context;
  PgDatabase db;
  auto asking = open_adapter(context, db.config());
  auto storing = open_adapter(context, db.config());

  auto empty = run_until_done(context, asking->settled_id(5ms));
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, 0) << "an empty table";

  for (const char* ending : {"COMMIT", "ROLLBACK"}) {
    SCOPED_TRACE(ending);
    // Another writer takes the next id and keeps its transaction open while a
    // higher id commits (of another application: the two would meet on the
    // same row of the volume rollup).
    db.execute(
        "BEGIN; INSERT INTO log_records (level, log_t, app, metadata, msg) VALUES (1, now(), 'jobs', '{}', 'late')");
    auto above = run_until_done(context, storing->store_log(make_request(Level::Info, "2026-12-17T05:00:00Z", "web",
                                                                         nlohmann::json::object(), "above")));
    ASSERT_TRUE(above) << above.error().message;

    auto answer = net::co_spawn(context, asking->settled_id(5ms), net::use_future);
    auto ready = [&] { return answer.wait_for(0s) == std::future_status::ready; };
    EXPECT_FALSE(run_until(context, ready, 300ms)) << "answered while an id below could still commit";
    db.execute(ending);
    ASSERT_TRUE(run_until(context, ready, 10s));
    auto settled = answer.get();
    ASSERT_TRUE(settled) << settled.error().message;
    EXPECT_EQ(*settled, above->id);
  }
  EXPECT_EQ(db.query_value("SELECT string_agg(msg, ',' ORDER BY id) FROM log_records"), "late,above,above");

  // A writer on another table holds nothing up.
  db.execute("CREATE TABLE other (x int)");
  db.execute("BEGIN; INSERT INTO other VALUES (1)");
  auto settled = run_until_done(context, asking->settled_id(5ms), 5s);
  db.execute("ROLLBACK");
  ASSERT_TRUE(settled) << settled.error().message;
  EXPECT_EQ(std::to_string(*settled), db.query_value("SELECT max(id) FROM log_records"));
}
