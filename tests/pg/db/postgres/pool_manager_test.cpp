// The service's pool of PostgreSQL stores against a real server: lazy opening,
// reuse, connections the server drops while idle or while lent, failures to
// connect, and the limit of sixteen.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "db/postgres/async_pool.hpp"
#include "db/postgres/connection.hpp"
#include "db/postgres/pool_manager.hpp"
#include "db/postgres/postgres_adapter.hpp"
#include "log/log.hpp"
#include "pg/store_helpers.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/pg_fixture.hpp"

namespace net = boost::asio;
using namespace varrow;
using namespace varrow::testing;
using db::postgres::PostgresAdapter;
namespace pool_manager = db::postgres::pool_manager;

namespace {

// The test with seventeen borrowers writes 16 and 17 out as numbers, so they must change along
// with this.
constexpr std::size_t kServiceMax = 16;

// The server process id identifies a connection: equal ids across two leases mean that the pool
// lent the same one again. The cast is unchecked and holds only for leases on a PostgresAdapter.
int backend_of(const db::Lease& lease) { return static_cast<PostgresAdapter&>(*lease).connection().backend_pid(); }

// Throws because GoogleTest's ASSERT macros work only in functions that return void; the escaping
// exception still fails the test. The connection goes back to the pool when the returned lease is
// destroyed.
db::Lease must_get(net::io_context& context, db::Pool& pool) {
  auto lease = run_until_done(context, pool.get());
  if (!lease) throw std::runtime_error("no connection from the pool");
  return std::move(*lease);
}

// Each success adds one row, so tests can count the rows to learn how many stores went through.
Result<LogRecord, db::Error> store_one(net::io_context& context, db::DbPort& store) {
  auto request = make_request(Level::Info, "2021-03-04T09:00:00Z", "pool", nlohmann::json::object(), "m");
  return run_until_done(context, store.store_log(request));
}

// Lets Debug records through for one test, as the service never does.
class DebugLevel {
 public:
  DebugLevel() {
    LogCapture::instance();
    log::set_max_level(log::LevelFilter::Debug);
  }
  // The level is global, so it is set to Info again on scope exit, even when a failed assertion
  // leaves the test early.
  ~DebugLevel() { log::set_max_level(log::LevelFilter::Info); }
};

// Counts exact matches over everything captured so far, earlier tests included. Callers must clear
// the capture or compare with a count taken before.
std::size_t count_messages(const std::string& message) {
  std::size_t n = 0;
  for (const auto& r : LogCapture::instance().of_target(pool_manager::kLogTarget)) n += r.message == message;
  return n;
}

}  // namespace

TEST(PgPool, OpensConnectionsOnlyOnDemandAndKeepsReusingOne) {
  PgDatabase db;
  net::io_context context;
  auto pool = make_pool(db.config(), kServiceMax, context.get_executor());
  // Making the pool must not connect; the first session appears with the first get.
  EXPECT_EQ(db.other_sessions(), 0);

  int first_backend = 0;
  {
    auto lease = must_get(context, *pool);
    first_backend = backend_of(lease);
  }
  // Each lease ends with its loop pass, so the next get finds the connection idle again. Storing
  // proves that it still works and is not merely the same.
  for (int i = 0; i < 3; ++i) {
    auto lease = must_get(context, *pool);
    EXPECT_EQ(backend_of(lease), first_backend);
    EXPECT_TRUE(store_one(context, *lease));
  }
  EXPECT_EQ(db.other_sessions(), 1);
}

TEST(PgPool, AConnectionDroppedWhileIdleIsRejectedWithoutARoundTripAndReplaced) {
  PgDatabase db;
  net::io_context context;
  // Must be alive during the second get, whose log record is counted below.
  DebugLevel debug;
  auto pool = make_pool(db.config(), kServiceMax, context.get_executor());
  int dropped = 0;
  {
    auto lease = must_get(context, *pool);
    dropped = backend_of(lease);
  }
  db.terminate_backend(dropped);
  // Taken before the get that meets the dead connection, so the difference is exactly what that
  // get logs.
  const std::size_t rejections_before = count_messages("Conn cannot be recycled: Connection closed");

  auto lease = must_get(context, *pool);
  EXPECT_NE(backend_of(lease), dropped);
  EXPECT_EQ(count_messages("Conn cannot be recycled: Connection closed"), rejections_before + 1);
  auto stored = store_one(context, *lease);
  EXPECT_TRUE(stored) << stored.error().message;
}

TEST(PgPool, AConnectionDroppedWhileLentFailsItsOperationAndIsReplacedAfterwards) {
  PgDatabase db;
  net::io_context context;
  auto pool = make_pool(db.config(), kServiceMax, context.get_executor());
  int dropped = 0;
  {
    auto lease = must_get(context, *pool);
    dropped = backend_of(lease);
    db.terminate_backend(dropped);
    // The borrower already holds the connection, so the pool cannot replace it in time and the
    // operation itself reports the loss.
    auto failed = store_one(context, *lease);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, db::ErrorKind::Unknown);
    EXPECT_FALSE(failed.error().message.empty());
    // A second operation on the same lease fails too: the lease does not reconnect by itself.
    auto listed = run_until_done(context, lease->get_logs({}));
    EXPECT_FALSE(listed);
  }  // back to the pool, broken

  auto lease = must_get(context, *pool);
  EXPECT_NE(backend_of(lease), dropped);
  EXPECT_TRUE(store_one(context, *lease));
  // Only the store on the new connection left a row; the failed one left none.
  EXPECT_EQ(db.query_value("SELECT count(*) FROM log_records"), "1");
}

TEST(PgPool, FailedCreateLogsTheCauseUnderThePoolTargetAndFailsTheBorrowerAlone) {
  struct Case {
    const char* name;
    bool apply_schema;
    // A plain function pointer is enough, as the lambdas below capture nothing.
    void (*spoil)(config::DbConfig&);
    const char* cause;
  } cases[] = {
      {"server refuses", true, [](config::DbConfig& c) { c.port = 1; }, "Connection refused"},
      {"bad password", true, [](config::DbConfig& c) { c.password += "x"; }, "password authentication failed"},
      {"table missing", false, [](config::DbConfig&) {}, "relation \"log_records\" does not exist"},
  };
  for (const auto& c : cases) {
    PgDatabase db(c.apply_schema ? PgDatabase::Schema::Apply : PgDatabase::Schema::Empty);
    config::DbConfig config = db.config();
    // Changes only this copy; the database object keeps the settings that work.
    c.spoil(config);
    net::io_context context;
    auto pool = make_pool(config, kServiceMax, context.get_executor());
    // The warnings are counted from zero for each case.
    LogCapture::instance().clear();

    for (int attempt = 0; attempt < 2; ++attempt) {  // each borrower tries once more
      auto lease = run_until_done(context, pool->get());
      ASSERT_FALSE(lease) << c.name;
      // The borrower learns only that the backend failed; the cause appears in the log alone.
      EXPECT_EQ(lease.error().debug(), "Backend(Fail)");
    }
    auto warnings = LogCapture::instance().of_target(pool_manager::kLogTarget);
    // One warning for each of the two attempts: the first failure is not remembered, and the
    // second borrower really tries again.
    ASSERT_EQ(warnings.size(), 2u) << c.name;
    for (const auto& w : warnings) {
      EXPECT_EQ(w.level, log::Level::Warn);
      EXPECT_EQ(w.message.rfind("Connection error: ", 0), 0u) << w.message;
      EXPECT_NE(w.message.find(c.cause), std::string::npos) << c.name << ": " << w.message;
    }
  }
}

namespace {

// The handle is taken by value, so a coroutine suspended in get holds its own copy instead of a
// reference to the caller's. `held` must outlive the coroutine. A failed get adds nothing, which
// the waiting test would notice as a missing lease.
net::awaitable<void> borrow_and_hold(db::PoolHandle pool, std::vector<db::Lease>* held) {
  auto lease = co_await pool->get();
  if (lease) held->push_back(std::move(*lease));
}

}  // namespace

TEST(PgPool, SeventeenBorrowersGetSixteenConnectionsAndTheLastWaitsForOne) {
  PgDatabase db;
  net::io_context context;
  auto pool = make_pool(db.config(), kServiceMax, context.get_executor());
  std::vector<db::Lease> held;
  // Spawning only queues the coroutines; they make progress once run_until drives the context.
  for (int i = 0; i < 17; ++i) net::co_spawn(context, borrow_and_hold(pool, &held), net::detached);

  ASSERT_TRUE(run_until(
      context, [&] { return held.size() == 16 && pool->counts().waiting == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(held.size(), 16u);
  EXPECT_EQ(db.other_sessions(), 16);

  // The process id must be read before the erase, which gives the connection back and leaves 15
  // leases until the waiting borrower adds its own.
  int returned = backend_of(held.front());
  held.erase(held.begin());
  ASSERT_TRUE(run_until(context, [&] { return held.size() == 16; }));
  // The waiting borrower appends its lease last, so back() is the one it received: the returned
  // connection, not a seventeenth.
  EXPECT_EQ(backend_of(held.back()), returned);
  EXPECT_EQ(db.other_sessions(), 16);
}

TEST(PgPool, ALentConnectionIsDrivenByItsBorrowersOwnContext) {
  PgDatabase db;
  // Only the borrower's context runs while it uses the connection, so that
  // context alone must drive the I/O, whichever context used it before.
  net::io_context first, second;
  auto pool = make_pool(db.config(), kServiceMax, first.get_executor());
  int backend = 0;
  // Two rounds make the order first, second, first, second, so the connection changes hands in
  // both directions, though the pool was made with the first context's executor.
  for (int round = 0; round < 2; ++round) {
    for (net::io_context* borrower : {&first, &second}) {
      auto lease = must_get(*borrower, *pool);
      // The first lease sets the id that the other three must match, which proves that one
      // connection served both contexts.
      if (backend == 0) backend = backend_of(lease);
      EXPECT_EQ(backend_of(lease), backend);
      auto stored = store_one(*borrower, *lease);
      EXPECT_TRUE(stored) << stored.error().message;
    }
  }
  EXPECT_EQ(db.query_value("SELECT count(*) FROM log_records"), "4");
}
