/*
 * Drives the built service from outside, against a PostgreSQL database and a NATS server, and
 * checks what its users would see: records from HTTP and NATS arriving in the table, the websocket
 * feed and the query API, the order of console lines, exit statuses, and recovery after lost
 * database sessions. Apart from the command line test, each test makes its own database and
 * configuration and starts a ServiceProcess on them. Tests that send records first wait for
 * console lines showing that the service listens and has subscribed.
 */
#include <gtest/gtest.h>

#include <nats/nats.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "service_config.hpp"
#include "service_process.hpp"
#include "support/env.hpp"
#include "support/http_client.hpp"
#include "support/pg_fixture.hpp"

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using varrow::config::Config;
using varrow::testing::eventually;
using varrow::testing::free_port;
using varrow::testing::HttpClient;
using varrow::testing::loopback_config;
using varrow::testing::PgDatabase;
using varrow::testing::port_open;
using varrow::testing::ServiceProcess;
using varrow::testing::stored_rows;
using varrow::testing::wait_ready;

namespace {

// Waits until every listener and the NATS subscription are up.
void wait_subscribed(const ServiceProcess& service) {
  wait_ready(service);
  // "Ready" does not cover NATS: it also comes when no NATS server can be reached. Core NATS keeps
  // no message for a later subscriber, so a test that published before this line could lose its
  // record.
  ASSERT_TRUE(service.wait_for_output("NATS: Awaiting messages")) << service.out();
}

// A blocking websocket client of the feed. The constructor returns once the handshake is done and
// throws if a step fails; since every call is synchronous, the io_context is never run.
class WsClient {
 public:
  explicit WsClient(std::uint16_t port) : ws_(context_) {
    net::ip::tcp::resolver resolver(context_);
    net::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake(fmt::format("127.0.0.1:{}", port), "/feed");
  }
  // The next text message, or empty after `limit`.
  std::string next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    ws_.next_layer().non_blocking(false);
    // Milliseconds are split into whole seconds and microseconds: 1500 ms gives 1 s and 500000 us.
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    // A read error, such as a closed connection, becomes an empty string instead of an exception,
    // so callers check for empty text before they parse it.
    if (ec) return {};
    EXPECT_TRUE(ws_.got_text());
    return boost::beast::buffers_to_string(buffer.data());
  }

 private:
  // Has to be declared before ws_, which is built on it and must be destroyed first.
  net::io_context context_;
  websocket::stream<net::ip::tcp::socket> ws_;
};

// Opens a connection for one message. A failed connect returns at the ASSERT, with nothing to
// destroy.
void nats_publish(const std::string& subject, const std::string& payload) {
  natsConnection* conn = nullptr;
  std::string url = fmt::format("nats://127.0.0.1:{}", varrow::testing::nats_port());
  ASSERT_EQ(natsConnection_ConnectTo(&conn, url.c_str()), NATS_OK);
  EXPECT_EQ(natsConnection_PublishString(conn, subject.c_str(), payload.c_str()), NATS_OK);
  // The client library buffers what is published. The flush waits up to 5 s for the server's
  // answer, so the message has reached the server before the connection goes.
  EXPECT_EQ(natsConnection_FlushTimeout(conn, 5000), NATS_OK);
  natsConnection_Destroy(conn);
}

// ordered_json keeps members as they stand in the text. Plain nlohmann::json would sort them by
// name and hide the order under test.
std::vector<std::string> member_order(const std::string& object_text) {
  std::vector<std::string> keys;
  const auto object = nlohmann::ordered_json::parse(object_text);
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The same seven members in two orders: the feed sends the first, and the query API answers with
// the second, which is alphabetical.
const std::vector<std::string> kDirectOrder{"id", "lvl", "log_t", "create_t", "app", "meta", "msg"};
const std::vector<std::string> kGenericOrder{"app", "create_t", "id", "log_t", "lvl", "meta", "msg"};

}  // namespace

TEST(Service, RequestsOverHttpAndNatsAreStoredBroadcastAndListed) {
  PgDatabase db;
  Config config = loopback_config(db);
  ServiceProcess service(config);
  wait_subscribed(service);

  WsClient first(config.api.ws_port);
  WsClient second(config.api.ws_port);
  // One "Registered" line is awaited for each client, so that both are known to the feed before
  // the first record is posted.
  ASSERT_TRUE(service.wait_for_output("Registered", 2)) << service.out();

  HttpClient ingest(config.http_adapter.port);
  auto posted = ingest.request(
      "POST", "/log",
      R"({"lvl":1,"log_t":"2021-03-04T10:00:00+01:00","app":"web","meta":{"host":"db1"},"msg":"over http"})");
  EXPECT_EQ(posted.status, 201u);
  // Waiting for the HTTP record before publishing the NATS one fixes the storing order that the
  // checks below rely on.
  std::string first_http = first.next();
  ASSERT_FALSE(first_http.empty()) << service.out();

  // The prefix ends in a dot, so the added "j" is one more subject token, which the service's
  // subscription to the prefix plus "*" matches. The payload leaves out meta, unlike the HTTP one.
  nats_publish(config.nats.topic_prefix + "j",
               R"({"lvl":3,"log_t":"2021-03-04T11:00:00Z","app":"worker","msg":"over nats"})");
  std::string first_nats = first.next();
  ASSERT_FALSE(first_nats.empty()) << service.out();

  // Both watchers get both records, in storing order, in the direct form.
  EXPECT_EQ(second.next(), first_http);
  EXPECT_EQ(second.next(), first_nats);
  EXPECT_EQ(member_order(first_http), kDirectOrder);
  auto http_record = nlohmann::json::parse(first_http);
  EXPECT_EQ(http_record["msg"], "over http");
  // 10:00 at offset +01:00 is 09:00 in UTC, the form in which the service gives times back.
  EXPECT_EQ(http_record["log_t"], "2021-03-04T09:00:00+00:00");
  EXPECT_EQ(http_record["meta"], nlohmann::json({{"host", "db1"}}));
  EXPECT_EQ(nlohmann::json::parse(first_nats)["msg"], "over nats");
  EXPECT_EQ(stored_rows(db), 2);

  // The query API lists them, newest effective time first, in the generic form.
  HttpClient query(config.api.port);
  auto listed = query.request("GET", "/logs");
  ASSERT_EQ(listed.status, 200u);
  auto records = nlohmann::ordered_json::parse(listed.body);
  ASSERT_EQ(records.size(), 2u);
  // The NATS record has the time 11:00 UTC and the HTTP one 09:00 UTC, so the NATS record is
  // listed first.
  EXPECT_EQ(records[0]["msg"], "over nats");
  EXPECT_EQ(records[1]["msg"], "over http");
  // records was parsed as ordered_json, so dump() gives the members in the order of the response.
  EXPECT_EQ(member_order(records[1].dump()), kGenericOrder);
  EXPECT_EQ(records[1]["id"], http_record["id"]);
  // Only the HTTP record carries host db1 in its meta, so the filter leaves one of the two.
  auto filtered = query.request("GET", "/logs?meta[]=host:db1");
  ASSERT_EQ(filtered.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(filtered.body).size(), 1u);
  auto apps = query.request("GET", "/apps");
  ASSERT_EQ(apps.status, 200u);
  auto names = nlohmann::json::parse(apps.body).get<std::vector<std::string>>();
  // Sorted here so that the check does not depend on the order in which the API names the apps.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"web", "worker"}));

  EXPECT_TRUE(service.running());
}

TEST(Service, StartUpLinesComeInOrder) {
  PgDatabase db;
  Config config = loopback_config(db);
  ServiceProcess service(config);
  wait_subscribed(service);
  // One copy taken after the last awaited line, so that all positions compared below refer to the
  // same text.
  std::string out = service.out();
  auto at = [&](const std::string& text) { return out.find(text); };
  // The configuration was valid: nothing comes before "Starting app".
  EXPECT_EQ(out.find(" [INFO] [varrow] - Starting app\n"), 19u) << out;
  for (const char* later :
       {"Server listening on ", "Monitoring api listening for ws connections on ", "NATS: connecting to "}) {
    EXPECT_GT(at(later), at("Starting app")) << later;
  }
  EXPECT_LT(at("NATS: connecting to "), at("NATS: connected"));
  // The expected subject is the full prefix with "*" behind its closing dot, such as
  // "e2e.4242.0.*".
  EXPECT_LT(at("NATS: connected"), at("NATS: Subscribed to " + config.nats.topic_prefix + "*"));
  EXPECT_LT(at("NATS: Subscribed to "), at("NATS: Awaiting messages"));
  EXPECT_NE(at(fmt::format("Monitoring api listening for ws connections on 127.0.0.1:{}", config.api.ws_port)),
            std::string::npos);
  EXPECT_TRUE(service.err().empty()) << service.err();
}

TEST(Service, UnreachableDatabaseEndsStartUpWith101BeforeAnyListener) {
  PgDatabase db;
  Config config = loopback_config(db);
  config.db.port = free_port();  // nothing listens there
  ServiceProcess service(config);
  // The process is expected to end by itself; an empty status would mean that it was still running
  // at the limit.
  auto status = service.wait_exit();
  ASSERT_TRUE(status.has_value()) << service.out();
  EXPECT_EQ(*status, 101);
  EXPECT_NE(service.err().find("DB connection successful: Backend(Fail)"), std::string::npos) << service.err();
  std::string out = service.out();
  EXPECT_NE(out.find("Connection error: "), std::string::npos) << out;
  EXPECT_LT(out.find("Starting app"), out.find("Connection error: "));
  // The process has ended, so its output is complete and these words cannot turn up later.
  for (const char* never : {"listening", "NATS:"}) EXPECT_EQ(out.find(never), std::string::npos) << out;
  for (auto port : {config.api.port, config.api.ws_port, config.http_adapter.port}) EXPECT_FALSE(port_open(port));
}

TEST(Service, SurvivesTheDatabaseDroppingItsConnections) {
  PgDatabase db;
  Config config = loopback_config(db);
  ServiceProcess service(config);
  wait_subscribed(service);
  HttpClient ingest(config.http_adapter.port);
  // The number makes each message distinct, which lets the count further down tell the first
  // record from later ones. Doubled braces are literal ones for fmt.
  auto post = [&](int n) {
    return ingest.request("POST", "/log", fmt::format(R"({{"log_t":"2021-03-04T10:00:00Z","app":"a","msg":"m{}"}})", n))
        .status;
  };
  ASSERT_EQ(post(0), 201u);
  // Seeing the first record stored proves that the service had a working database session before
  // the sessions are ended.
  ASSERT_TRUE(eventually([&] { return stored_rows(db) == 1; }));

  // Every session of the service on its database ends, as when the server restarts.
  db.execute(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
      "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  // pg_terminate_backend only signals a session, so its end has to be awaited.
  ASSERT_TRUE(eventually([&] { return db.other_sessions() == 0; }));

  // Requests are accepted all along; once the service has noticed, new ones are stored again.
  int sent = 1;
  // Each round posts another record, because earlier ones may meet a connection whose loss is not
  // yet noticed. Leaving out m0 keeps the row from before the cut from counting as success.
  bool stored_again = eventually([&] {
    EXPECT_EQ(post(sent++), 201u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return db.query_value("SELECT count(*) FROM log_records WHERE msg <> 'm0'").value() != "0";
  });
  EXPECT_TRUE(stored_again) << service.out();
  EXPECT_TRUE(service.running()) << service.err();
  // The query API must answer again as well, not just the storing side.
  HttpClient query(config.api.port);
  EXPECT_EQ(query.request("GET", "/apps").status, 200u);
}

TEST(Service, CommandLineOutcomes) {
  // The two texts are looked for as parts of the output, so the wording around them is free to
  // change.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* stdout_has;
    const char* stderr_has;
  };
  // Requests for information end with 0; an unknown option, a missing value, a repeated option and
  // a stray argument end with 1.
  const Case cases[] = {
      {{"--version"}, 0, "Varrow 0.8.0", ""},
      {{"-V"}, 0, "0.8.0", ""},
      {{"--help"}, 0, "--config-file", ""},
      {{"--bogus"}, 1, "", "--bogus"},
      {{"-c"}, 1, "", "config-file"},
      {{"--config-file", "a", "-c", "b"}, 1, "", "config-file"},
      {{"stray"}, 1, "", "stray"},
  };
  for (const auto& c : cases) {
    // Built from bare arguments, so no configuration file is written for the run.
    ServiceProcess run(c.args);
    auto status = run.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << c.args[0];
    EXPECT_EQ(*status, c.status) << c.args[0];
    EXPECT_NE(run.out().find(c.stdout_has), std::string::npos) << c.args[0] << ": " << run.out();
    EXPECT_NE(run.err().find(c.stderr_has), std::string::npos) << c.args[0] << ": " << run.err();
    // Nothing of the service ran: no configuration read, nothing logged.
    EXPECT_EQ(run.out().find("Starting app"), std::string::npos);
  }
}
