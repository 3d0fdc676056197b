/*
 * Tests the query API over real HTTP connections, with the database replaced by doubles. Each
 * request goes through the server's routes to `PoolDouble`, which lends a `StoreDouble` that
 * answers from a shared `StoreScript` and notes there what it was asked. The tests set up the
 * script, send requests and compare the status, body and headers, the filters that reached the
 * store, the number of leases and the log lines. Server and test run on different threads, so the
 * script is accessed under its mutex once requests are under way.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_future.hpp>

#include "db/pool.hpp"
#include "query/routes.hpp"
#include "query/server.hpp"
#include "support/http_client.hpp"
#include "support/http_expect.hpp"
#include "support/log_capture.hpp"

namespace net = boost::asio;
namespace db = varrow::db;
using varrow::DateTime;
using varrow::GenericError;
using varrow::LogRecord;
using varrow::Result;
using varrow::testing::expect_cors;
using varrow::testing::field;
using varrow::testing::HttpClient;
using varrow::testing::LogCapture;
using varrow::testing::ServerRunner;

namespace {

// What the store double answers and what it was asked; shared by every lease.
struct StoreScript {
  std::mutex mutex;
  bool pool_fails = false;
  // While this is set, the listing, the apps and the volume all answer with it instead of their
  // data.
  std::optional<db::Error> store_error;
  std::vector<LogRecord> records;
  std::vector<std::string> apps;
  std::vector<db::LogFilter> filters_seen;
  db::Volume volume;
  struct VolumeAsked {
    db::LogFilter filter;
    std::chrono::seconds width;
    std::int64_t max_buckets;
  };
  std::vector<VolumeAsked> volumes_asked;
  // Taken and returned are counted apart, so a lease that is never given back shows up as a
  // difference between the two.
  int leases_taken = 0;
  int leases_returned = 0;
};

// Made anew for each lease. It has no state of its own, so what one lease records is visible to
// the test and to later leases through the script.
class StoreDouble final : public db::DbPort {
 public:
  explicit StoreDouble(std::shared_ptr<StoreScript> script) : script_(std::move(script)) {}

  net::awaitable<Result<LogRecord, db::Error>> store_log(const varrow::LogRequest&) override {
    co_return db::Error{db::ErrorKind::Unknown, "not used here"};
  }

  net::awaitable<Result<std::vector<LogRecord>, db::Error>> get_logs(const db::LogFilter& filter) override {
    // There is no `co_await` while the lock is held, so the coroutine can't be suspended and
    // resume on another thread with the mutex locked.
    std::lock_guard lock(script_->mutex);
    // Noted before the error check, so a call that is made to fail is recorded as well.
    script_->filters_seen.push_back(filter);
    if (script_->store_error) co_return *script_->store_error;
    co_return script_->records;
  }

  net::awaitable<Result<std::vector<LogRecord>, db::Error>> get_logs_after(std::int64_t, const db::LogFilter&,
                                                                           std::int64_t) override {
    co_return db::Error{db::ErrorKind::Unknown, "not used here"};
  }

  net::awaitable<Result<std::vector<std::string>, db::Error>> get_apps() override {
    std::lock_guard lock(script_->mutex);
    if (script_->store_error) co_return *script_->store_error;
    co_return script_->apps;
  }

  net::awaitable<Result<db::Volume, db::Error>> get_volume(const db::LogFilter& filter, std::chrono::seconds width,
                                                           std::int64_t max_buckets) override {
    std::lock_guard lock(script_->mutex);
    script_->volumes_asked.push_back({filter, width, max_buckets});
    if (script_->store_error) co_return *script_->store_error;
    co_return script_->volume;
  }

 private:
  std::shared_ptr<StoreScript> script_;
};

class PoolDouble final : public db::Pool {
 public:
  explicit PoolDouble(std::shared_ptr<StoreScript> script) : script_(std::move(script)) {}

  net::awaitable<Result<db::Lease, db::PoolError>> get() override {
    std::lock_guard lock(script_->mutex);
    // A refused get leaves `leases_taken` as it is, so the counters cover only leases that were
    // really handed out.
    if (script_->pool_fails) co_return db::PoolError{};
    ++script_->leases_taken;
    // The deleter gets its own share of the script, so the mutex and the counter still exist after
    // the store is deleted, whatever has become of the pool.
    auto script = script_;
    co_return db::Lease(new StoreDouble(script_), [script](db::DbPort* store) {
      // The lease owns a store made with `new`, so the deleter frees it and then counts the
      // return.
      delete store;
      std::lock_guard lock(script->mutex);
      ++script->leases_returned;
    });
  }

 private:
  std::shared_ptr<StoreScript> script_;
};

// The id is added to both times in microseconds, so records with different ids differ in their
// times too.
LogRecord record(std::int64_t id, std::string app, std::string msg) {
  LogRecord r;
  r.id = id;
  r.lvl = varrow::Level::Warning;
  r.log_t = DateTime::from_unix_micros(1'600'000'000'000'000 + id);
  r.create_t = DateTime::from_unix_micros(1'600'000'100'000'000 + id);
  r.app = std::move(app);
  r.meta = nlohmann::json{{"host", "db1"}};
  r.msg = std::move(msg);
  return r;
}

// Starts a server on the doubles for each test, with two records and two apps in the script.
class QueryApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::instance().clear();
    // The script is filled before the server starts, so no lock is needed yet. The quotes in a
    // message and in an app name make the JSON escaping matter.
    script_->records = {record(9, "web", "newest"), record(4, "db", "older \"quoted\"")};
    script_->apps = {"web", "db \"main\""};
    port_ = runner_.start(varrow::query::make_server(std::make_shared<PoolDouble>(script_)).routes());
  }

  int leases_taken() {
    std::lock_guard lock(script_->mutex);
    return script_->leases_taken;
  }

  // Declared before `runner_`, so the runner is destroyed first and this pointer is still valid
  // while it shuts down.
  std::shared_ptr<StoreScript> script_ = std::make_shared<StoreScript>();
  ServerRunner runner_;
  std::uint16_t port_ = 0;
};

// One row of the routing table: the request, the status and kind of body it must get, and how many
// leases it may cost.
struct ListingRouteCase {
  const char* method;
  const char* target;
  unsigned status;
  enum Body { Empty, Records, Apps } body;
  int leases;
};

// Accepted listings cost one lease each. Bad queries, preflights and unknown routes must be
// answered without touching the pool.
TEST_F(QueryApiTest, RoutingTable) {
  const ListingRouteCase cases[] = {
      {"GET", "/logs", 200, ListingRouteCase::Records, 1},
      {"GET", "/logs?apps[]=web&limit=5", 200, ListingRouteCase::Records, 1},
      {"GET", "/apps", 200, ListingRouteCase::Apps, 1},
      {"GET", "/apps?apps=ignored", 200, ListingRouteCase::Apps, 1},
      {"GET", "/logs?meta[]=host", 400, ListingRouteCase::Empty, 0},
      {"GET", "/logs?apps=web", 400, ListingRouteCase::Empty, 0},
      {"GET", "/logs?last_loaded_record=12.5", 400, ListingRouteCase::Empty, 0},
      {"OPTIONS", "/", 200, ListingRouteCase::Empty, 0},
      {"OPTIONS", "/logs", 200, ListingRouteCase::Empty, 0},
      {"OPTIONS", "/a/b", 200, ListingRouteCase::Empty, 0},
      {"GET", "/logs/apps", 405, ListingRouteCase::Empty, 0},
      {"GET", "/logs/", 405, ListingRouteCase::Empty, 0},
      {"GET", "/", 405, ListingRouteCase::Empty, 0},
      {"POST", "/logs", 405, ListingRouteCase::Empty, 0},
      {"PUT", "/apps", 405, ListingRouteCase::Empty, 0},
      {"POST", "/volume", 405, ListingRouteCase::Empty, 0},
      {"GET", "/volume/", 405, ListingRouteCase::Empty, 0},
      {"OPTIONS", "/volume", 200, ListingRouteCase::Empty, 0},
  };
  const std::string records_json = varrow::records_to_json(script_->records);
  HttpClient client(port_);
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
    // The counter runs on through all the cases, so each one is judged by its increase.
    const int before = leases_taken();
    auto response = client.request(c.method, c.target);
    EXPECT_EQ(response.status, c.status);
    switch (c.body) {
      case ListingRouteCase::Empty: EXPECT_EQ(response.body, ""); break;
      case ListingRouteCase::Records: EXPECT_EQ(response.body, records_json); break;
      case ListingRouteCase::Apps: EXPECT_EQ(response.body, R"(["web","db \"main\""])"); break;
    }
    expect_cors(response);
    EXPECT_EQ(leases_taken() - before, c.leases);
  }
  std::lock_guard lock(script_->mutex);
  // Nothing is awaited before this check, so it relies on each handler giving its lease back
  // before the client has read the answer.
  EXPECT_EQ(script_->leases_returned, script_->leases_taken);
}

TEST_F(QueryApiTest, ListingIsCompactGenericJsonNewestFirst) {
  HttpClient client(port_);
  auto body = nlohmann::json::parse(client.request("GET", "/logs").body);
  ASSERT_TRUE(body.is_array());
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body[0]["id"], 9);
  EXPECT_EQ(body[1]["msg"], "older \"quoted\"");
  std::vector<std::string> keys;
  // The parsed object keeps its keys sorted, so this checks which fields a record has and not the
  // order in which they were sent.
  for (const auto& [key, value] : body[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "create_t", "id", "log_t", "lvl", "meta", "msg"}));
}

TEST_F(QueryApiTest, HeadAnswersLikeGetWithoutBody) {
  HttpClient client(port_);
  auto get = client.request("GET", "/logs");
  auto head = client.request("HEAD", "/logs");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The length has to be that of the body GET would send, even though HEAD sends none.
  EXPECT_EQ(head.header_values("Content-Length"), std::vector<std::string>{std::to_string(get.body.size())});
  expect_cors(head);
  EXPECT_EQ(client.request("HEAD", "/apps").status, 200);
}

// Follows one query from its encoded form to the filter that the store receives.
TEST_F(QueryApiTest, DecodedQueryReachesTheStore) {
  HttpClient client(port_);
  auto response =
      client.request("GET",
                     "/logs?last_loaded_record=5&max_time=2021-03-04T01:00:00%2B01:00&apps[1]=db&apps[0]=web"
                     "&meta[]=host:db1&meta[]=:x&search_regex=disk+full");
  ASSERT_EQ(response.status, 200);
  db::LogFilter expected;
  expected.last_loaded_record = 5;
  // 01:00 at an offset of +01:00 is midnight UTC. The plus sign is sent as `%2B` because a bare
  // one stands for a space, as in `disk+full`.
  expected.max_time = DateTime::from_parts(1614816000, 0, 0);
  // The query gives `apps[1]` before `apps[0]`. The index decides the order, so "web" comes first.
  expected.apps = std::vector<std::string>{"web", "db"};
  expected.search_regex = "disk full";
  // `:x` has nothing before the colon and is kept as a pair with an empty key.
  expected.meta = {{"host", "db1"}, {"", "x"}};
  std::lock_guard lock(script_->mutex);
  ASSERT_EQ(script_->filters_seen.size(), 1u);
  EXPECT_TRUE(script_->filters_seen[0] == expected);
}

// One way for a request to fail: either the pool refuses, or the store answers with
// `logged_failure`. That text is also the expected `error` field in the server's log line, which
// is empty for a pool failure.
struct FailureCase {
  const char* target;
  const char* handler_target;  // nullptr: no handler line expected
  bool pool_fails;
  const char* logged_failure;
};

TEST_F(QueryApiTest, FailuresAnswerWithEmptyBodiesAndReachOnlyTheLog) {
  const FailureCase cases[] = {
      {"/logs", "varrow::api::http::get_logs", true, ""},
      {"/apps", "varrow::api::http::get_apps", true, ""},
      {"/volume?bucket=60", "varrow::api::http::get_volume", true, ""},
      {"/logs", nullptr, false, "relation \"log_records\" does not exist"},
      {"/apps", nullptr, false, "relation \"log_records\" does not exist"},
      {"/volume?bucket=60", nullptr, false, "relation \"log_records\" does not exist"},
  };
  HttpClient client(port_);
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} pool fails: {}", c.target, c.pool_fails));
    // Cleared for each case, since the line counts below are exact.
    LogCapture::instance().clear();
    {
      std::lock_guard lock(script_->mutex);
      script_->pool_fails = c.pool_fails;
      // Only one of the two failures is active at a time, so a case can't pass because of an error
      // left over from the one before.
      script_->store_error =
          c.pool_fails ? std::nullopt : std::optional(db::Error{db::ErrorKind::Unknown, c.logged_failure});
    }
    auto response = client.request("GET", c.target);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "");
    expect_cors(response);

    if (c.handler_target) {
      auto warned = LogCapture::instance().of_target(c.handler_target);
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].level, varrow::log::Level::Warn);
      EXPECT_EQ(warned[0].message, "Could not get db client from pool");
    }
    // The client may have the answer before the server has written its log line, so the line is
    // waited for instead of being expected at once.
    ASSERT_TRUE(varrow::testing::wait_until(
        [] { return LogCapture::instance().contains("Internal error --> Response sent"); }));
    auto layer = LogCapture::instance().of_target("varrow::http_server");
    // The layer logs two lines for a request, and the failure is the second.
    ASSERT_EQ(layer.size(), 2u);
    EXPECT_EQ(layer[1].level, varrow::log::Level::Error);
    EXPECT_EQ(field(layer[1], "error"), c.logged_failure);
  }
}

TEST_F(QueryApiTest, ConcurrentClientsEachGetTheirAnswer) {
  constexpr int kClients = 6;
  constexpr int kRequests = 20;
  const std::string records_json = varrow::records_to_json(script_->records);
  auto right = varrow::testing::run_clients(port_, kClients, kRequests, [&](HttpClient& client, int i, int r) {
    // Client 0 begins with `/logs` and client 1 with `/apps`, and each then alternates. Both
    // routes are therefore in use side by side, and a mixed-up answer would show as a wrong
    // listing.
    const bool logs = (i + r) % 2 == 0;
    auto response = client.request("GET", logs ? "/logs" : "/apps");
    return response.status == 200 && (!logs || response.body == records_json);
  });
  // One entry per client, each counting its right answers, so all 20 must be right for all 6
  // clients.
  EXPECT_EQ(right, std::vector<int>(kClients, kRequests));
  std::lock_guard lock(script_->mutex);
  // Each of the 120 requests takes exactly one lease.
  EXPECT_EQ(script_->leases_taken, kClients * kRequests);
  EXPECT_EQ(script_->leases_returned, kClients * kRequests);
}

// The error text of a refusal that explains itself, or "" for an empty body.
std::string error_text(const std::string& body) {
  if (body.empty()) return "";
  // A body that isn't JSON or has no `error` makes this throw, which fails the test.
  return nlohmann::json::parse(body).at("error").get<std::string>();
}

// All of these must be settled from the query alone, which the lease count at the end confirms.
TEST_F(QueryApiTest, VolumeRefusesWhatTheListingRefusesAndBadBucketsBeforeTakingAConnection) {
  struct Case {
    const char* target;
    const char* explanation;  // a part of the body's error text; "" for the listing's empty refusal
  };
  // The span follows from the bounds and the width: 02:46:41 is 10,001 seconds, and the eight days
  // from 24 February to 4 March are 691,200 seconds, or 11,520 buckets of 60. `%2B60` decodes to
  // `+60`, which is refused although 60 itself is in range.
  const Case cases[] = {
      // Refused by the listing's decoder, as the listing refuses them.
      {"/volume?bucket=60&apps=web", ""},
      {"/volume?bucket=60&meta[]=host", ""},
      {"/volume?bucket=60&min_time=yesterday", ""},
      {"/volume?bucket=60&bucket=60", ""},
      // The volume's own.
      {"/volume", "is required"},
      {"/volume?bucket=", "is required"},
      {"/volume?bucket[]=60", "is required"},
      {"/volume?bucket=0", "from 1 to 31536000"},
      {"/volume?bucket=31536001", "from 1 to 31536000"},
      {"/volume?bucket=-60", "from 1 to 31536000"},
      {"/volume?bucket=%2B60", "from 1 to 31536000"},
      {"/volume?bucket=1.5", "from 1 to 31536000"},
      {"/volume?bucket=60s", "from 1 to 31536000"},
      {"/volume?bucket=99999999999999999999", "from 1 to 31536000"},
      {"/volume?bucket=60&last_loaded_record=5", "pages a listing"},
      // 10,001 one-second buckets between the bounds.
      {"/volume?bucket=1&min_time=2021-03-04T00:00:00Z&max_time=2021-03-04T02:46:41Z", "spans 10001 buckets"},
      {"/volume?bucket=60&max_time=2021-03-04T00:00:00Z&min_time=2021-02-24T00:00:00Z", "spans 11520 buckets"},
  };
  HttpClient client(port_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto response = client.request("GET", c.target);
    EXPECT_EQ(response.status, 400);
    expect_cors(response);
    // An empty explanation demands an empty body. Searching for an empty text would succeed in any
    // body and prove nothing.
    if (*c.explanation == '\0') {
      EXPECT_EQ(response.body, "");
    } else {
      EXPECT_NE(error_text(response.body).find(c.explanation), std::string::npos) << response.body;
    }
  }
  EXPECT_EQ(leases_taken(), 0);
}

TEST_F(QueryApiTest, VolumeAsksTheStoreWithTheListingsFilterAndAnswersItsBuckets) {
  {
    std::lock_guard lock(script_->mutex);
    // The span is set apart from the bucket list: it is 3 here with two buckets listed, and the
    // answer must carry just those two.
    script_->volume.span = 3;
    // The last count doesn't fit in 32 bits, so it would come out wrong if it were narrowed on the
    // way. The second time is 7,200 seconds after the first, hence 02:00:00 in the answer.
    script_->volume.buckets = {
        {DateTime::from_parts(1614816000, 0), {1, 2, 3, 4}},
        {DateTime::from_parts(1614823200, 0), {0, 70, 0, 12345678901}},
    };
  }
  HttpClient client(port_);
  // Exactly 10,000 one-second buckets between the bounds: the most answered.
  auto response = client.request(
      "GET",
      "/volume?bucket=1&apps[]=web&apps[]=db&min_time=2021-03-04T00:00:00Z&max_time=2021-03-04T03:46:40%2B01:00"
      "&search_regex=disk+full&meta[]=host:db1&limit=5");
  ASSERT_EQ(response.status, 200) << response.body;
  expect_cors(response);
  // None of the scripted data contains a space or a newline, so finding either would mean the JSON
  // was written with layout.
  EXPECT_EQ(response.body.find_first_of(" \n"), std::string::npos);  // compact
  auto body = nlohmann::json::parse(response.body);
  EXPECT_EQ(body.at("bucket"), 1);
  ASSERT_EQ(body.at("buckets").size(), 2u);
  EXPECT_EQ(body["buckets"][0], (nlohmann::json{{"t", "2021-03-04T00:00:00Z"}, {"counts", {1, 2, 3, 4}}}));
  EXPECT_EQ(body["buckets"][1], (nlohmann::json{{"t", "2021-03-04T02:00:00Z"}, {"counts", {0, 70, 0, 12345678901}}}));

  // The query's `limit=5` has no counterpart here: it is accepted, but the filter must equal one
  // without it.
  db::LogFilter expected;
  expected.min_time = DateTime::from_parts(1614816000, 0);
  // 03:46:40 at +01:00 is 02:46:40 UTC, which is 10,000 seconds after the lower bound.
  expected.max_time = DateTime::from_parts(1614816000 + 10'000, 0);
  expected.apps = std::vector<std::string>{"web", "db"};
  expected.search_regex = "disk full";
  expected.meta = {{"host", "db1"}};
  std::lock_guard lock(script_->mutex);
  ASSERT_EQ(script_->volumes_asked.size(), 1u);
  EXPECT_TRUE(script_->volumes_asked[0].filter == expected);
  EXPECT_EQ(script_->volumes_asked[0].width, std::chrono::seconds(1));
  // The store is told the limit as well, since a range with an open end can't be checked
  // beforehand.
  EXPECT_EQ(script_->volumes_asked[0].max_buckets, 10'000);
}

// Two refusals that become known only after the store was asked. Unlike the plain store failures,
// both explain themselves in the body.
TEST_F(QueryApiTest, VolumeExplainsARangeTooWideForItsBucketAndAStatementThatTimedOut) {
  HttpClient client(port_);
  {
    std::lock_guard lock(script_->mutex);
    script_->volume.span = 10'001;  // known only to the store: the range is open
  }
  auto wide = client.request("GET", "/volume?bucket=60&apps[]=web");
  EXPECT_EQ(wide.status, 400);
  EXPECT_NE(error_text(wide.body).find("spans 10001 buckets of 60 s"), std::string::npos) << wide.body;

  {
    std::lock_guard lock(script_->mutex);
    db::Error cancelled{db::ErrorKind::Unknown, "ERROR: canceling statement due to statement timeout"};
    // The flag is set beside the message. The body must speak of a time-out, while the database's
    // own text is expected in the log.
    cancelled.cancelled = true;
    script_->store_error = cancelled;
  }
  auto slow = client.request("GET", "/volume?bucket=60&search_regex=x");
  EXPECT_EQ(slow.status, 500);
  expect_cors(slow);
  EXPECT_NE(error_text(slow.body).find("timed out"), std::string::npos) << slow.body;
  ASSERT_TRUE(
      varrow::testing::wait_until([] { return LogCapture::instance().contains("Internal error --> Response sent"); }));
  auto layer = LogCapture::instance().of_target("varrow::http_server");
  ASSERT_FALSE(layer.empty());
  // Looks at the last line, since the capture isn't cleared between the two requests.
  EXPECT_NE(field(layer.back(), "error").find("statement timeout"), std::string::npos);
  std::lock_guard lock(script_->mutex);
  EXPECT_EQ(script_->leases_returned, script_->leases_taken);
}

// Keeps the configuration in its own frame, so it stays alive for as long as `start` is being
// awaited.
net::awaitable<std::shared_ptr<Result<void, GenericError>>> run_api(std::uint16_t port, db::PoolHandle pool) {
  varrow::config::ApiConfig config;
  config.host = "127.0.0.1";
  config.port = port;
  auto outcome = co_await varrow::query::start(std::move(pool), config);
  co_return std::make_shared<Result<void, GenericError>>(std::move(outcome));
}

TEST(QueryApiStart, FailsWithTheSystemTextWhenThePortIsTaken) {
  ServerRunner runner;
  // Port 0 lets the system pick a free port. `taken` holds it until the test ends, so the second
  // bind to the same port has to fail.
  auto taken = runner.listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  auto pool = std::make_shared<PoolDouble>(std::make_shared<StoreScript>());
  auto started = net::co_spawn(runner.runtime().executor(), run_api(taken->port(), pool), net::use_future);
  // The wait is bounded because `get` would block for good if the server started and kept running.
  ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto outcome = started.get();
  ASSERT_FALSE(*outcome);
  // The expected text is taken from the error code, since its wording differs between platforms.
  EXPECT_EQ(outcome->error().message, boost::system::error_code(net::error::address_in_use).message());
}

}  // namespace
