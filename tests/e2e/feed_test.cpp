// The live feed's filters and resume, against the running service: records
// posted over HTTP, watched over WebSocket with a query string.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "feed_watcher.hpp"
#include "service_config.hpp"
#include "service_process.hpp"
#include "support/http_client.hpp"
#include "support/pg_fixture.hpp"

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using varrow::config::Config;
using varrow::testing::free_port;
using varrow::testing::HttpClient;
using varrow::testing::loopback_config_without_nats;
using varrow::testing::PgDatabase;
using varrow::testing::ServiceProcess;
using varrow::testing::wait_ready;
using varrow::testing::Watcher;

namespace {

// Posts one record and requires a 201. The ASSERT ends only this helper, so after a failure the
// calling test still runs on. `log_t` is the same for each record, so an expected order can only
// come from the order of storing; `host` lands in `meta`, where a filter such as `meta[]=host:db1`
// looks for it.
void post(HttpClient& client, int lvl, const std::string& app, const std::string& host, const std::string& msg) {
  auto body = nlohmann::json{
      {"lvl", lvl}, {"log_t", "2021-03-04T10:00:00Z"}, {"app", app}, {"meta", {{"host", host}}}, {"msg", msg}};
  auto answer = client.request("POST", "/log", body.dump());
  ASSERT_EQ(answer.status, 201u) << answer.body;
}

using Msgs = std::vector<std::string>;

}  // namespace

// Five watchers with different query strings see the same five posts, and each must get exactly
// its own subset, in posting order.
TEST(Feed, EachClientGetsOnlyWhatItsQueryStringAsksForAndABadOneIsRefused) {
  PgDatabase db;
  Config config = loopback_config_without_nats(db);
  ServiceProcess service(config);
  wait_ready(service);

  // Each string breaks one rule: a list name without brackets, a level out of range, a regex that
  // doesn't compile, a meta filter without a colon, a resume point that isn't a number, a
  // parameter given twice. A wholly unknown name such as `x` is let through, as `unknown_names`
  // shows below.
  for (const char* bad : {"/?apps=web", "/?min_level=7", "/?search_regex=(", "/?meta[]=nocolon",
                          "/?last_loaded_record=3", "/?after_id=x", "/?search_regex=a&search_regex=b"}) {
    Watcher refused(config.api.ws_port, bad);
    EXPECT_EQ(refused.refused_status, 400u) << bad;
  }

  Watcher everything(config.api.ws_port, "/");
  Watcher unknown_names(config.api.ws_port, "/anything?x=1");
  Watcher web_warnings(config.api.ws_port, "/?apps[]=web&min_level=2");
  // The same filter as `web_warnings`, with the parameters swapped and an index inside the
  // brackets; both must select the same records.
  Watcher same_filter(config.api.ws_port, "/?min_level=2&apps[0]=web");
  // `%7C` is an encoded `|`, so the regex is `timeout|end`, and the host must match as well. "web
  // error" fails on both counts, while "web warning" has the right host but not the text.
  Watcher db1_timeouts(config.api.ws_port, "/?search_regex=timeout%7Cend&meta[]=host:db1");
  // These watchers give no `after_id`, so they count on being registered before the first post; a
  // record sent earlier could be missing from their lists.
  ASSERT_TRUE(service.wait_for_output("Registered", 5)) << service.out();

  HttpClient ingest(config.http_adapter.port);
  post(ingest, 1, "web", "db1", "web info timeout");
  post(ingest, 3, "web", "db2", "web error");
  post(ingest, 2, "worker", "db1", "worker warning timeout");
  post(ingest, 2, "web", "db1", "web warning");
  // The closing record has to pass every filter above (app web, level 3, host db1, text "end"),
  // because each watcher reads until it sees it.
  post(ingest, 3, "web", "db1", "end");

  const Msgs all{"web info timeout", "web error", "worker warning timeout", "web warning", "end"};
  EXPECT_EQ(everything.until("end"), all);
  EXPECT_EQ(unknown_names.until("end"), all);
  EXPECT_EQ(web_warnings.until("end"), (Msgs{"web error", "web warning", "end"}));
  EXPECT_EQ(same_filter.until("end"), (Msgs{"web error", "web warning", "end"}));
  EXPECT_EQ(db1_timeouts.until("end"), (Msgs{"web info timeout", "worker warning timeout", "end"}));
  EXPECT_TRUE(service.running());
}

TEST(Feed, AResumingClientGetsEveryStoredRecordOnceThenTheLiveOnesAlsoWhileTheyArriveDuringTheReplay) {
  PgDatabase db;
  Config config = loopback_config_without_nats(db);
  ServiceProcess service(config);
  wait_ready(service);

  // Stored before the client comes: enough for several replay pages.
  constexpr int kBefore = 1800;
  // Row i has level i % 4 and app web when i is even. The doubled braces are fmt's escape for the
  // literal `{}` of empty metadata.
  db.execute(
      fmt::format("INSERT INTO log_records (level, log_t, app, metadata, msg) "
                  "SELECT i % 4, now(), CASE WHEN i % 2 = 0 THEN 'web' ELSE 'worker' END, '{{}}', 'before ' || i "
                  "FROM generate_series(1, {}) AS i",
                  kBefore));
  const auto first_id = std::stoll(db.query_value("SELECT min(id) FROM log_records").value());

  // Records posted while the replay runs, and after it.
  constexpr int kDuring = 300;
  // Posting runs on its own thread so that it overlaps with the watchers' replay. A single poster
  // waits for each answer before the next request, which keeps the "during" numbers in storing
  // order.
  std::thread poster([&] {
    HttpClient ingest(config.http_adapter.port);
    for (int i = 1; i <= kDuring; ++i)
      post(ingest, i % 4, i % 2 == 0 ? "web" : "worker", "h", fmt::format("during {}", i));
    post(ingest, 1, "web", "h", "end");
  });
  // after_id names the 100th stored record: it and the ones before it are not sent.
  Watcher all(config.api.ws_port, fmt::format("/?after_id={}", first_id + 99));
  Watcher web(config.api.ws_port, fmt::format("/?after_id={}&apps[]=web", first_id + 99));
  Msgs all_got = all.until("end");
  Msgs web_got = web.until("end");
  poster.join();

  Msgs all_expected;
  Msgs web_expected;
  // Row 1 has `first_id`, so row 100 has `first_id + 99` and the replay starts at 101. The web
  // client's first record is 102, the next even number. In total `all` expects 1700 + 300 + 1
  // records and `web` 850 + 150 + 1.
  for (int i = 101; i <= kBefore; ++i) {
    all_expected.push_back(fmt::format("before {}", i));
    if (i % 2 == 0) web_expected.push_back(fmt::format("before {}", i));
  }
  for (int i = 1; i <= kDuring; ++i) {
    all_expected.push_back(fmt::format("during {}", i));
    if (i % 2 == 0) web_expected.push_back(fmt::format("during {}", i));
  }
  all_expected.push_back("end");
  web_expected.push_back("end");
  // In storing order, none missing, none twice.
  EXPECT_EQ(all_got, all_expected);
  EXPECT_EQ(web_got, web_expected);

  // Live afterwards, without repeats.
  HttpClient ingest(config.http_adapter.port);
  post(ingest, 1, "web", "h", "after");
  EXPECT_EQ(all.next_msg(), "after");
  EXPECT_EQ(web.next_msg(), "after");
  // A record sent twice would turn up in this short wait. It comes last because a read that times
  // out leaves the stream unusable.
  EXPECT_EQ(all.next_msg(std::chrono::milliseconds(300)), std::nullopt);
}

TEST(Feed, AReplayPastTheLimitEndsWithACloseReasonNamingWhereToResume) {
  PgDatabase db;
  Config config = loopback_config_without_nats(db);
  ServiceProcess service(config);
  wait_ready(service);

  // Must equal the service's own replay limit, since the count received is compared with it. Five
  // more rows are stored, so a remainder is left for the second client.
  constexpr int kLimit = 10000;
  db.execute(
      fmt::format("INSERT INTO log_records (level, log_t, app, metadata, msg) "
                  "SELECT 1, now(), 'web', '{{}}', 'stored ' || i FROM generate_series(1, {}) AS i",
                  kLimit + 5));

  Watcher first(config.api.ws_port, "/?after_id=0");
  std::int64_t last_id = 0;
  int received = 0;
  // The loop ends on a close and on a timeout alike; the check of `last_error` below tells them
  // apart.
  while (auto text = first.next_text()) {
    auto record = nlohmann::json::parse(*text);
    EXPECT_GT(record.at("id").get<std::int64_t>(), last_id);
    last_id = record.at("id").get<std::int64_t>();
    ++received;
  }
  EXPECT_EQ(received, kLimit);
  EXPECT_EQ(first.last_error, websocket::error::closed) << first.last_error.message();
  // Codes from 4000 to 4999 are left to applications by the WebSocket standard, so a client can
  // tell this planned end from a failure.
  EXPECT_EQ(first.close_reason().code, 4000);
  const std::string reason(first.close_reason().reason.data(), first.close_reason().reason.size());
  // The id named must be that of the last record received: a higher one would skip records on
  // resuming, a lower one would repeat them.
  EXPECT_NE(reason.find(fmt::format("after_id={}", last_id)), std::string::npos) << reason;

  // Resuming where it said gives the rest, then the live feed.
  Watcher second(config.api.ws_port, fmt::format("/?after_id={}", last_id));
  Msgs rest;
  // A missing record becomes "(none)", so the comparison below shows which one failed to come.
  for (int i = 0; i < 5; ++i) rest.push_back(second.next_msg().value_or("(none)"));
  EXPECT_EQ(rest, (Msgs{"stored 10001", "stored 10002", "stored 10003", "stored 10004", "stored 10005"}));
  HttpClient ingest(config.http_adapter.port);
  post(ingest, 1, "web", "h", "live");
  EXPECT_EQ(second.next_msg(), "live");
}

TEST(Feed, AReplayPastTheQueryTimeoutEndsThatClientAloneTellingItWhereToResume) {
  PgDatabase db;
  Config config = loopback_config_without_nats(db);
  // Far shorter than the 10 seconds the resuming client waits below, so the service's limit ends
  // the replay before the test gives up.
  config.api.query_timeout_s = 1;
  ServiceProcess service(config);
  wait_ready(service);

  HttpClient ingest(config.http_adapter.port);
  post(ingest, 1, "web", "h", "first");
  post(ingest, 1, "web", "h", "second");
  // Both rows must be in the table before the smallest id is read and the lock is taken; a later
  // insert would wait behind the lock.
  ASSERT_TRUE(varrow::testing::eventually([&] { return varrow::testing::stored_rows(db) == 2; }));
  const auto first_id = std::stoll(db.query_value("SELECT min(id) FROM log_records").value());
  Watcher live(config.api.ws_port, "/");
  ASSERT_TRUE(service.wait_for_output("Registered")) << service.out();

  // Held by this session, the lock keeps every statement on the table
  // waiting: the replay's only way out is the query limit.
  db.execute("BEGIN; LOCK TABLE log_records IN ACCESS EXCLUSIVE MODE");
  Watcher resuming(config.api.ws_port, fmt::format("/?after_id={}", first_id));
  EXPECT_EQ(resuming.next_text(std::chrono::seconds(10)), std::nullopt);
  EXPECT_EQ(resuming.last_error, websocket::error::closed) << resuming.last_error.message();
  EXPECT_EQ(resuming.close_reason().code, websocket::close_code::internal_error);
  const std::string reason(resuming.close_reason().reason.data(), resuming.close_reason().reason.size());
  // Nothing was replayed, so the resume point is still the `after_id` the client came with.
  EXPECT_TRUE(reason.ends_with(fmt::format("; resume with after_id={}", first_id))) << reason;
  EXPECT_NE(reason.find("statement timeout"), std::string::npos) << reason;
  // Ends the transaction and with it the lock; until then the insert of "third" could not go
  // through.
  db.execute("COMMIT");

  // The client that was there all along, and one that resumes now, are served.
  post(ingest, 1, "web", "h", "third");
  EXPECT_EQ(live.next_msg(), "third");
  Watcher again(config.api.ws_port, fmt::format("/?after_id={}", first_id));
  // "first" is the resume point itself and is left out, so the replay begins with "second".
  EXPECT_EQ(again.next_msg(), "second");
  EXPECT_EQ(again.next_msg(), "third");
  EXPECT_TRUE(service.running());
}
