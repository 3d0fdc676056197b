// The query API's share of the pool: it never takes the connection storage
// needs, and its statements run under the server-side limit.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "db/postgres/pool_manager.hpp"
#include "pg/store_helpers.hpp"
#include "query/routes.hpp"
#include "support/async.hpp"
#include "support/http_client.hpp"
#include "support/pg_fixture.hpp"

namespace net = boost::asio;
using namespace varrow;
using namespace varrow::testing;

namespace {

constexpr std::size_t kSharePoolSize = 16;

// Opens `count` connections through `pool` and returns them all, idle.
void open_connections(net::io_context& context, db::Pool& pool, std::size_t count) {
  auto opened = run_until_done(context, [](db::Pool& pool, std::size_t count) -> net::awaitable<std::size_t> {
    std::vector<db::Lease> held;
    for (std::size_t i = 0; i < count; ++i) {
      auto lease = co_await pool.get();
      if (lease) held.push_back(std::move(*lease));
    }
    co_return held.size();
  }(pool, count));
  if (opened != count) throw std::runtime_error("could not open the connections");
}

LogRequest request(std::string msg) {
  return make_request(Level::Info, "2021-03-04T09:00:00Z", "share", nlohmann::json::object(), std::move(msg));
}

}  // namespace

TEST(PgQueryShare, StorageGetsAConnectionWhileSlowListingsHoldAllTheOthers) {
  PgDatabase db;
  // Outlives the server and the pool: connections opened here are watched
  // by its reactor until a borrower on another one takes them.
  net::io_context context;
  ServerRunner runner;
  auto pools = db::postgres::create_service_pools(db.config(), std::chrono::seconds(10), kSharePoolSize,
                                                  runner.runtime().executor());
  const std::uint16_t port = runner.start(query::make_server(pools.query).routes());
  open_connections(context, *pools.storage, kSharePoolSize);

  // Sixteen listings that cannot finish while the table is locked.
  db.execute("BEGIN; LOCK TABLE log_records IN ACCESS EXCLUSIVE MODE");
  std::vector<HttpClient> listings;
  for (std::size_t i = 0; i < kSharePoolSize; ++i) {
    listings.emplace_back(port);
    listings.back().send_raw("GET /logs HTTP/1.1\r\nHost: test\r\n\r\n");
  }
  ASSERT_TRUE(wait_until([&] { return db.sessions_waiting_on_a_lock() == static_cast<int>(kSharePoolSize) - 1; },
                         std::chrono::seconds(20)));

  // Storage is not in line behind them.
  auto lease = run_until_done(context, pools.storage->get(), std::chrono::seconds(5));
  ASSERT_TRUE(lease);
  EXPECT_EQ(db.sessions_waiting_on_a_lock(), static_cast<int>(kSharePoolSize) - 1);
  lease->reset();

  db.execute("COMMIT");
  for (auto& listing : listings) EXPECT_EQ(listing.read_response().status, 200u);
  EXPECT_EQ(db.other_sessions(), static_cast<int>(kSharePoolSize));
}

TEST(PgQueryShare, AListingPastTheLimitAnswers500AndItsConnectionServesOnWhileStorageHasNoLimit) {
  PgDatabase db;
  ServerRunner runner;
  auto pools = db::postgres::create_service_pools(db.config(), std::chrono::seconds(1), kSharePoolSize,
                                                  runner.runtime().executor());
  const std::uint16_t port = runner.start(query::make_server(pools.query).routes());
  HttpClient client(port);
  ASSERT_EQ(client.request("GET", "/logs").status, 200u);
  ASSERT_EQ(db.other_sessions(), 1);

  db.execute("BEGIN; LOCK TABLE log_records IN ACCESS EXCLUSIVE MODE");
  auto limited = client.request("GET", "/logs");
  EXPECT_EQ(limited.status, 500u);
  EXPECT_NE(limited.body.find("api.query_timeout_s"), std::string::npos) << limited.body;
  db.execute("COMMIT");

  // The same connection answers the next listing: it went back healthy.
  EXPECT_EQ(client.request("GET", "/logs").status, 200u);
  EXPECT_EQ(client.request("GET", "/apps").status, 200u);
  EXPECT_EQ(db.other_sessions(), 1);

  // Storage borrows that very connection and waits for the lock as long as
  // it is held, past the query limit.
  db.execute("BEGIN; LOCK TABLE log_records IN ACCESS EXCLUSIVE MODE");
  auto stored = net::co_spawn(
      runner.runtime().executor(),
      [](db::PoolHandle storage) -> net::awaitable<Result<LogRecord, db::Error>> {
        auto lease = co_await storage->get();
        if (!lease) co_return db::Error{db::ErrorKind::Unknown, "no connection"};
        co_return co_await (*lease)->store_log(request("stored under a lock"));
      }(pools.storage),
      net::use_future);
  ASSERT_TRUE(wait_until([&] { return db.sessions_waiting_on_a_lock() == 1; }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(db.sessions_waiting_on_a_lock(), 1);
  db.execute("COMMIT");
  ASSERT_EQ(stored.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto record = stored.get();
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->msg, "stored under a lock");
  EXPECT_EQ(db.other_sessions(), 1);
}

// With a server of their own (a replica), the listings read there while the
// feed's replay and storing stay on the primary; that server's failures touch
// neither storing nor readiness and are reported as its own.
TEST(PgQueryShare, ListingsReadTheirOwnServerAndItsFailuresStayTheirs) {
  PgDatabase primary;
  PgDatabase replica;
  primary.execute(
      "INSERT INTO log_records (level, log_t, app, metadata, msg) "
      "VALUES (1, now(), 'primary-app', '{}', 'on the primary')");
  replica.execute(
      "INSERT INTO log_records (level, log_t, app, metadata, msg) "
      "VALUES (1, now(), 'replica-app', '{}', 'on the replica')");
  ServerRunner runner;
  // What each server's connection attempts told last (-1: nothing yet), and
  // whether the primary's ever failed.
  struct Heard {
    std::atomic<int> listing{-1};
    std::atomic<bool> primary_failed{false};
  };
  auto heard = std::make_shared<Heard>();
  auto reports = [heard] {
    return db::postgres::PoolReports{
        [heard](bool reachable) {
          if (!reachable) heard->primary_failed = true;
        },
        [heard](bool reachable) { heard->listing = reachable ? 1 : 0; },
    };
  };
  auto pools = db::postgres::create_service_pools(primary.config(), std::chrono::seconds(10), kSharePoolSize,
                                                  runner.runtime().executor(), replica.config(), reports());
  const std::uint16_t port = runner.start(query::make_server(pools.listing).routes());
  HttpClient client(port);
  EXPECT_EQ(nlohmann::json::parse(client.request("GET", "/apps").body), nlohmann::json({"replica-app"}));
  auto listed = nlohmann::json::parse(client.request("GET", "/logs").body);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["msg"], "on the replica");

  auto replayed = net::co_spawn(
      runner.runtime().executor(),
      [](db::PoolHandle query) -> net::awaitable<std::vector<std::string>> {
        std::vector<std::string> texts;
        auto lease = co_await query->get();
        if (!lease) co_return texts;
        auto records = co_await (*lease)->get_logs_after(0, db::LogFilter{}, 10);
        if (records) {
          for (const auto& record : *records) texts.push_back(record.msg);
        }
        co_return texts;
      }(pools.query),
      net::use_future);
  ASSERT_EQ(replayed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(replayed.get(), std::vector<std::string>{"on the primary"});

  ASSERT_TRUE(pools.listing_counts);
  const auto counts = pools.listing_counts();
  EXPECT_EQ(counts.idle + counts.in_use, 1u);
  EXPECT_EQ(heard->listing, 1);

  // The listings' server goes away: they answer 500, storing and readiness
  // do not notice.
  auto unreachable = replica.config();
  unreachable.port = 1;  // nothing listens
  auto broken = db::postgres::create_service_pools(primary.config(), std::chrono::seconds(10), kSharePoolSize,
                                                   runner.runtime().executor(), unreachable, reports());
  const std::uint16_t broken_port = runner.start(query::make_server(broken.listing).routes());
  EXPECT_EQ(HttpClient(broken_port).request("GET", "/logs").status, 500u);
  EXPECT_EQ(heard->listing, 0);
  auto stored = net::co_spawn(
      runner.runtime().executor(),
      [](db::PoolHandle storage) -> net::awaitable<bool> {
        auto lease = co_await storage->get();
        co_return lease&& co_await (*lease)->store_log(request("stored beside a broken replica"));
      }(broken.storage),
      net::use_future);
  ASSERT_EQ(stored.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(stored.get());
  EXPECT_FALSE(heard->primary_failed);
}
