// The query API over HTTP against a real database and the service's pool.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/postgres/pool_manager.hpp"
#include "pg/store_helpers.hpp"
#include "query/routes.hpp"
#include "support/http_client.hpp"
#include "support/http_expect.hpp"
#include "support/log_capture.hpp"
#include "support/pg_fixture.hpp"

using varrow::testing::expect_cors;
using varrow::testing::HttpClient;
using varrow::testing::LogCapture;
using varrow::testing::PgDatabase;
using varrow::testing::ServerRunner;

namespace {

// Sends HTTP requests to the query server and checks status, body and CORS headers against rows
// put straight into the database. A request passes from HttpClient through the routes to a pooled
// connection and back as JSON. The fixture joins database, pool and server for the ordinary cases,
// while the tests of time limits and of an unreachable database build their own pools. Log lines
// are read from LogCapture, a process-wide instance that has to be cleared before a test counts on
// it.
constexpr std::size_t kPoolSize = 16;

// Keeps the order of the listing, so comparing the result checks order and content at once. A
// record without msg throws and fails the test.
std::vector<std::string> messages(const std::string& body) {
  std::vector<std::string> out;
  for (const auto& record : nlohmann::json::parse(body)) out.push_back(record.at("msg").get<std::string>());
  return out;
}

class PgQueryApi : public ::testing::Test {
 protected:
  // The log is cleared first, as the instance outlives each test. The pool is built on the
  // runner's executor and then moved into the server, and the port is known only once start
  // returns.
  void SetUp() override {
    LogCapture::instance().clear();
    auto pool = varrow::testing::make_pool(db_.config(), kPoolSize, runner_.runtime().executor());
    port_ = runner_.start(varrow::query::make_server(std::move(pool)).routes());
  }

  PgDatabase db_;
  // Declared after db_, so the server is destroyed before the database it talks to.
  ServerRunner runner_;
  std::uint16_t port_ = 0;
};

TEST_F(PgQueryApi, EmptyTableListsNothing) {
  HttpClient client(port_);
  for (const char* target : {"/logs", "/apps"}) {
    auto response = client.request("GET", target);
    EXPECT_EQ(response.status, 200) << target;
    // An empty result is an empty array, not null and not an empty body.
    EXPECT_EQ(response.body, "[]") << target;
    expect_cors(response);
  }
}

TEST_F(PgQueryApi, QueryStringsSteerTheListing) {
  db_.execute(R"SQL(
    INSERT INTO log_records (level, log_t, app, metadata, msg) VALUES
      (1, '2021-03-04T09:00:01Z', 'web', '{"host": "db1"}', 'disk full'),
      (2, '2021-03-04T09:00:02Z', 'db', '{"host": "db2"}', 'disk  full'),
      (3, '2021-03-04T09:00:03Z', 'web', '{"host": "db1", "role": "primary"}', 'cpu hot'),
      (0, '2021-03-04T09:00:04Z', 'cache', '{"url": "http://x:80"}', 'evicted')
  )SQL");
  // The id is assigned by the database, so it is read back and not assumed. As last_loaded_record
  // it leaves out the record itself and the newer one.
  const std::string cpu_id = db_.query_value("SELECT id FROM log_records WHERE msg = 'cpu hot'").value();
  struct Case {
    std::string target;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"/logs", {"evicted", "cpu hot", "disk  full", "disk full"}},
      {"/logs?apps[]=web&apps[]=cache", {"evicted", "cpu hot", "disk full"}},
      {"/logs?search_regex=disk+full", {"disk full"}},
      {"/logs?search_regex=disk%20%20full", {"disk  full"}},
      {"/logs?meta[]=host:db1&meta[]=role:primary", {"cpu hot"}},
      {"/logs?meta[]=url:http://x:80", {"evicted"}},
      {"/logs?meta[]=url:http%3A%2F%2Fx%3A80", {"evicted"}},
      {"/logs?min_time=2021-03-04T11:00:01%2B02:00&max_time=2021-03-04T09:00:04Z", {"cpu hot", "disk  full"}},
      {"/logs?last_loaded_record=" + cpu_id, {"disk  full", "disk full"}},
      {"/logs?apps[]=", {}},
  };
  HttpClient client(port_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto response = client.request("GET", c.target);
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(messages(response.body), c.expected);
  }

  auto apps = client.request("GET", "/apps");
  ASSERT_EQ(apps.status, 200);
  auto names = nlohmann::json::parse(apps.body).get<std::vector<std::string>>();
  // 'web' was stored twice. The size is checked before the names go into a set, which would hide a
  // duplicate. The order of the names is left open.
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"web", "db", "cache"}));
}

TEST_F(PgQueryApi, ListingIsOnePageOfGenericRecords) {
  // 75 records are five more than a page. The newest come first, so the page runs from m75 down to
  // m6.
  db_.execute(R"SQL(
    INSERT INTO log_records (level, log_t, app, metadata, msg)
    SELECT 2, timestamptz '2021-03-04T00:00:00Z' + n * interval '1 second', 'web', '{"n": 1}', 'm' || n
    FROM generate_series(1, 75) AS n
  )SQL");
  HttpClient client(port_);
  auto response = client.request("GET", "/logs");
  ASSERT_EQ(response.status, 200);
  // Works because no stored value contains a space or a line break.
  EXPECT_EQ(response.body.find_first_of(" \n"), std::string::npos);  // compact
  auto records = nlohmann::json::parse(response.body);
  ASSERT_EQ(records.size(), 70u);
  EXPECT_EQ(records[0]["msg"], "m75");
  EXPECT_EQ(records[69]["msg"], "m6");
  EXPECT_EQ(records[0]["lvl"], 2);
  EXPECT_EQ(records[0]["meta"], nlohmann::json({{"n", 1}}));
  // nlohmann::json keeps object keys sorted, so this checks which keys are present and not their
  // order on the wire.
  std::vector<std::string> keys;
  for (const auto& [key, value] : records[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "create_t", "id", "log_t", "lvl", "meta", "msg"}));
}

TEST_F(PgQueryApi, MalformedQueryIsRefusedBeforeAnyConnectionIsTaken) {
  HttpClient client(port_);
  // A pair without a colon, a list parameter without its brackets and an id that is not a number.
  for (const char* target : {"/logs?meta[]=host", "/logs?apps=web", "/logs?last_loaded_record=abc"}) {
    auto response = client.request("GET", target);
    EXPECT_EQ(response.status, 400) << target;
    EXPECT_EQ(response.body, "") << target;
    expect_cors(response);
  }
  // The pool opens connections only when one is borrowed.
  EXPECT_EQ(db_.other_sessions(), 0);
}

TEST_F(PgQueryApi, StoreFailureAnswers500WithoutItsText) {
  HttpClient client(port_);
  auto response = client.request("GET", "/logs?search_regex=%5B");  // an invalid regular expression
  EXPECT_EQ(response.status, 500);
  // The server's complaint about the pattern stays out of the answer.
  EXPECT_EQ(response.body, "");
  expect_cors(response);
  // The connection went back to the pool in working order.
  EXPECT_EQ(client.request("GET", "/logs").status, 200);
}

TEST(PgQueryApiTimeout, AListingCutByTheTimeLimitSaysSo) {
  PgDatabase db;
  // A pattern without a run of three letters or digits is served by no
  // index: a scan of all these rows lasts far longer than the limit.
  db.execute(
      "INSERT INTO log_records (level, log_t, app, metadata, msg) "
      "SELECT 1, now(), 'web', '{}', 'message number ' || i FROM generate_series(1, 50000) AS i");
  ServerRunner runner;
  // One millisecond, so that the scan is sure to be cut.
  auto pools = varrow::db::postgres::create_service_pools(db.config(), std::chrono::milliseconds(1), kPoolSize,
                                                          runner.runtime().executor());
  const std::uint16_t port = runner.start(varrow::query::make_server(pools.listing).routes());
  HttpClient client(port);
  // %7C is '|', so the pattern is x.y|z.w. No message contains x or z, hence no match can fill a
  // page early and the scan has to visit all 50,000 rows.
  auto response = client.request("GET", "/logs?search_regex=x.y%7Cz.w");
  EXPECT_EQ(response.status, 500);
  expect_cors(response);
  ASSERT_FALSE(response.body.empty());
  const auto body = nlohmann::json::parse(response.body);
  // Unlike other store failures, this one has a body, and it names the setting that holds the
  // limit.
  EXPECT_NE(body.at("error").get<std::string>().find("api.query_timeout_s"), std::string::npos) << response.body;
}

TEST_F(PgQueryApi, VolumeCountsEveryRecordOfTheRangeNotOnePage) {
  // At one record a second, 59 fall in the first minute and 16 in the second; buckets of 30
  // seconds hold 29, 30 and 16.
  db_.execute(R"SQL(
    INSERT INTO log_records (level, log_t, app, metadata, msg)
    SELECT n % 4, timestamptz '2021-03-04T00:00:00Z' + n * interval '1 second', 'web', '{}', 'm' || n
    FROM generate_series(1, 75) AS n
  )SQL");
  HttpClient client(port_);
  // Open and bounded ranges, from the rollup (whole minutes) and from the records.
  for (const char* target : {"/volume?bucket=60", "/volume?bucket=30",
                             "/volume?bucket=60&min_time=2021-03-04T00:00:00Z&max_time=2021-03-04T00:02:00Z"}) {
    SCOPED_TRACE(target);
    auto response = client.request("GET", target);
    ASSERT_EQ(response.status, 200) << response.body;
    expect_cors(response);
    auto body = nlohmann::json::parse(response.body);
    // Summed over all buckets, so the same totals hold for each width.
    std::array<int, 4> by_level{};
    std::vector<std::string> starts;
    for (const auto& bucket : body.at("buckets")) {
      starts.push_back(bucket.at("t").get<std::string>());
      for (int level = 0; level < 4; ++level) by_level[level] += bucket.at("counts").at(level).get<int>();
    }
    // The sum is 75, five more than the page of 70 a listing returns.
    EXPECT_EQ(by_level, (std::array<int, 4>{18, 19, 19, 19}));  // n % 4 over 1..75
    EXPECT_EQ(starts.front(), "2021-03-04T00:00:00Z");
    // The starts are UTC times in one fixed format, so the order of the text is the order of time.
    EXPECT_TRUE(std::is_sorted(starts.begin(), starts.end()));
  }
}

TEST(PgQueryApiLimit, AVolumeCutByTheQueryTimeLimitSaysItTimedOut) {
  PgDatabase db;
  ServerRunner runner;
  // Long enough for the first request on an empty table, short enough to cut the requests that
  // wait for the lock.
  auto pools = varrow::db::postgres::create_service_pools(db.config(), std::chrono::milliseconds(300), kPoolSize,
                                                          runner.runtime().executor());
  const std::uint16_t port = runner.start(varrow::query::make_server(pools.listing).routes());
  HttpClient client(port);
  // The pool's connection is made (its statements prepared) before the table is taken.
  ASSERT_EQ(client.request("GET", "/volume?bucket=60").status, 200);
  // Held by another session, the table makes any count wait past the limit.
  db.execute("BEGIN; LOCK TABLE log_records IN ACCESS EXCLUSIVE MODE");
  // Counted from the records, and from the rollup with the records at the edges.
  for (const char* target :
       {"/volume?bucket=60&search_regex=x",
        "/volume?bucket=60&apps[]=web&min_time=2021-03-04T00:00:00.5Z&max_time=2021-03-05T00:00:00.5Z"}) {
    SCOPED_TRACE(target);
    auto response = client.request("GET", target);
    EXPECT_EQ(response.status, 500);
    expect_cors(response);
    EXPECT_NE(response.body.find("the query timed out"), std::string::npos) << response.body;
  }
  // Ends the transaction and with it the lock. The request after it shows that the pool still
  // serves once its queries have been cut.
  db.execute("COMMIT");
  EXPECT_EQ(client.request("GET", "/volume?bucket=60").status, 200);
}

TEST(PgQueryApiUnreachable, PoolFailureAnswers500AndWarnsUnderTheHandlersTarget) {
  LogCapture::instance().clear();
  ServerRunner runner;
  // Filled in by hand, as this test has no database of its own.
  varrow::config::DbConfig config;
  {
    // A loopback port on which nothing listens once the probe is gone.
    auto probe = runner.listen("127.0.0.1:0");
    // Port 0 lets the system choose a free port. The probe is closed at the end of this block, so
    // later connection attempts are refused.
    ASSERT_TRUE(probe);
    config.host = "127.0.0.1";
    config.port = probe->port();
    config.database = "vrow";
    config.username = "postgres";
    // Never checked by a server, since no connection gets that far.
    config.password = "unused";
  }
  auto pool = varrow::testing::make_pool(config, kPoolSize, runner.runtime().executor());
  const std::uint16_t port = runner.start(varrow::query::make_server(std::move(pool)).routes());
  HttpClient client(port);
  // Each path with the log target its handler writes under.
  const std::pair<const char*, const char*> cases[] = {
      {"/logs", "varrow::api::http::get_logs"},
      {"/apps", "varrow::api::http::get_apps"},
  };
  for (const auto& [target, handler_target] : cases) {
    SCOPED_TRACE(target);
    auto response = client.request("GET", target);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "");
    expect_cors(response);
    auto warned = LogCapture::instance().of_target(handler_target);
    // One request, one warning: the two handlers have separate targets, so the count is not mixed
    // up between them.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, varrow::log::Level::Warn);
    EXPECT_EQ(warned[0].message, "Could not get db client from pool");
  }
  // Polled, because the server may write its line after the client already has the response. Two
  // failed requests make two lines.
  EXPECT_TRUE(varrow::testing::wait_until([] {
    int lines = 0;
    for (const auto& r : LogCapture::instance().of_target("varrow::http_server")) {
      if (r.level == varrow::log::Level::Error && r.message == "Internal error --> Response sent") ++lines;
    }
    return lines == 2;
  }));
}

}  // namespace
