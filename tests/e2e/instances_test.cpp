// Several instances of the service on one database and one NATS server: the
// work they share through a queue group, and the live feed they share.

#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <nats/nats.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/postgres/handles.hpp"
#include "feed_watcher.hpp"
#include "service_config.hpp"
#include "service_process.hpp"
#include "support/env.hpp"
#include "support/exposition.hpp"
#include "support/http_client.hpp"
#include "support/nats_server.hpp"
#include "support/pg_fixture.hpp"

using varrow::config::Config;
using varrow::db::postgres::PgResult;
using varrow::testing::eventually;
using varrow::testing::HttpClient;
using varrow::testing::loopback_config;
using varrow::testing::NatsServerProcess;
using varrow::testing::parse_exposition;
using varrow::testing::PgDatabase;
using varrow::testing::ServiceProcess;
using varrow::testing::stored_rows;
using varrow::testing::wait_ready;
using varrow::testing::Watcher;

extern char** environ;

namespace {

// A second instance beside `first`: the same database, NATS server and
// subject prefix, listeners of its own.
Config sibling_of(const Config& first, const PgDatabase& db) {
  Config c = loopback_config(db);
  c.nats = first.nats;
  c.api.feed = first.api.feed;
  return c;
}

double nats_accepted(const Config& config) {
  HttpClient admin(config.admin.port);
  const auto samples = parse_exposition(admin.request("GET", "/metrics").body);
  return samples.at(R"(varrow_ingest_requests_accepted_total{adapter="nats"})");
}

void publish(const std::string& subject, const std::vector<std::string>& payloads) {
  natsConnection* conn = nullptr;
  const std::string url = fmt::format("nats://127.0.0.1:{}", varrow::testing::nats_port());
  ASSERT_EQ(natsConnection_ConnectTo(&conn, url.c_str()), NATS_OK);
  for (const auto& payload : payloads) {
    EXPECT_EQ(natsConnection_PublishString(conn, subject.c_str(), payload.c_str()), NATS_OK);
  }
  EXPECT_EQ(natsConnection_FlushTimeout(conn, 5000), NATS_OK);
  natsConnection_Destroy(conn);
}

void publish_requests(const std::string& subject, int count) {
  std::vector<std::string> payloads;
  for (int i = 0; i < count; ++i) {
    payloads.push_back(nlohmann::json{{"lvl", 1},
                                      {"log_t", "2021-03-04T10:00:00Z"},
                                      {"app", "nats"},
                                      {"meta", nlohmann::json::object()},
                                      {"msg", fmt::format("nats {}", i)}}
                           .dump());
  }
  publish(subject, payloads);
}

}  // namespace

TEST(Instances, InOneQueueGroupEachNatsMessageIsStoredOnceByOneOfThem) {
  PgDatabase db;
  Config first = loopback_config(db);
  first.nats.queue_group = "varrow-e2e";
  Config second = sibling_of(first, db);
  ServiceProcess one(first);
  ServiceProcess two(second);
  wait_ready(one);
  wait_ready(two);
  for (const auto* service : {&one, &two}) {
    ASSERT_TRUE(service->wait_for_output(
        fmt::format("NATS: Subscribed to {}* in queue group varrow-e2e", first.nats.topic_prefix)))
        << service->out();
  }

  constexpr int kMessages = 60;
  publish_requests(first.nats.topic_prefix + "j", kMessages);
  ASSERT_TRUE(eventually([&] { return stored_rows(db) >= kMessages; })) << stored_rows(db);
  // Nothing more arrives late: every message went to exactly one of them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(stored_rows(db), kMessages);
  EXPECT_EQ(db.query_value("SELECT count(DISTINCT msg) FROM log_records"), std::to_string(kMessages));
  const double by_one = nats_accepted(first);
  const double by_two = nats_accepted(second);
  EXPECT_EQ(by_one + by_two, kMessages);
  // The server spreads the group's messages at random; that all 60 go to one
  // member has a chance of 2^-59.
  EXPECT_GT(by_one, 0);
  EXPECT_GT(by_two, 0);
}

namespace {

Config shared_feed_config(const PgDatabase& db) {
  Config c = loopback_config(db);
  c.api.feed = varrow::config::FeedSource::Nats;
  return c;
}

void post(HttpClient& client, const std::string& msg) {
  const auto body = nlohmann::json{
      {"lvl", 1}, {"log_t", "2021-03-04T10:00:00Z"}, {"app", "web"}, {"meta", nlohmann::json::object()}, {"msg", msg}};
  auto answer = client.request("POST", "/log", body.dump());
  ASSERT_EQ(answer.status, 201u) << answer.body;
}

struct Seen {
  std::int64_t id;
  std::string msg;
};

std::optional<Seen> next_record(Watcher& watcher, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto text = watcher.next_text(limit);
  if (!text) return std::nullopt;
  auto json = nlohmann::json::parse(*text);
  return Seen{json.at("id").get<std::int64_t>(), json.at("msg").get<std::string>()};
}

void wait_feed_started(const ServiceProcess& service) {
  ASSERT_TRUE(service.wait_for_output("Live feed: shared with the other instances on NATS subject"))
      << service.out() << service.err();
}

// A transaction of another writer that inserted a row and has not committed:
// its id is taken, but nobody sees the row yet.
class OpenInsert {
 public:
  OpenInsert(const PgDatabase& db, const std::string& msg) {
    const auto c = db.config();
    const std::string info = fmt::format("host={} port={} dbname={} user={} password={}", c.host, c.port, c.database,
                                         c.username, c.password);
    conn_.reset(PQconnectdb(info.c_str()));
    if (PQstatus(conn_.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_.get()));
    run("BEGIN");
    const PgResult result(PQexec(conn_.get(), fmt::format("INSERT INTO log_records (level, log_t, app, metadata, msg) "
                                                          "VALUES (1, now(), 'web', '{{}}', '{}') RETURNING id",
                                                          msg)
                                                  .c_str()));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
      throw std::runtime_error(PQresultErrorMessage(result.get()));
    }
    id = std::stoll(PQgetvalue(result.get(), 0, 0));
  }
  OpenInsert(const OpenInsert&) = delete;
  OpenInsert& operator=(const OpenInsert&) = delete;

  void commit() { run("COMMIT"); }

  std::int64_t id = 0;

 private:
  void run(const char* sql) {
    const PgResult result(PQexec(conn_.get(), sql));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) throw std::runtime_error(PQresultErrorMessage(result.get()));
  }

  varrow::db::postgres::PgConn conn_;
};

// Two instances on one database sharing the feed over NATS, both ready and
// their feed running.
struct SharedFeedPair {
  PgDatabase db;
  Config first = shared_feed_config(db);
  Config second = sibling_of(first, db);
  ServiceProcess one{first};
  ServiceProcess two{second};

  SharedFeedPair() {
    for (const ServiceProcess* service : {&one, &two}) {
      wait_ready(*service);
      wait_feed_started(*service);
    }
  }
  // On a failure, what each instance said: an ordering fault shows only there.
  ~SharedFeedPair() {
    if (!::testing::Test::HasFailure()) return;
    for (const auto& [name, service] : {std::pair{"one", &one}, std::pair{"two", &two}}) {
      // Without the request log, which buries the rest.
      std::istringstream said(service->out() + service->err());
      std::vector<std::string> lines;
      for (std::string line; std::getline(said, line);) {
        if (line.find("[varrow::http_server]") == std::string::npos) lines.push_back(line);
      }
      std::cout << "--- instance " << name << " (last lines but the request log)\n";
      for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i)
        std::cout << lines[i] << "\n";
    }
  }
};

}  // namespace

TEST(Instances, WithTheFeedOnNatsAClientOnEitherInstanceGetsEveryRecordOnceInIdOrder) {
  SharedFeedPair pair;
  Config& first = pair.first;
  Config& second = pair.second;
  ServiceProcess& one = pair.one;
  ServiceProcess& two = pair.two;
  Watcher on_one(first.api.ws_port, "/");
  Watcher on_two(second.api.ws_port, "/");
  ASSERT_TRUE(one.wait_for_output("Registered"));
  ASSERT_TRUE(two.wait_for_output("Registered"));

  // Something else on the feed's subject: no group, a record alone, and a
  // group of one record that was never stored, whose id would carry the
  // order past every id still to come.
  const std::string forged = R"({"id":1000000000000,"lvl":1,"log_t":null,"create_t":"2021-03-04T09:00:00+00:00",)"
                             R"("app":"web","meta":{},"msg":"forged"})";
  publish(first.nats.topic_prefix + "stored.records",
          {"not a record", forged, "vf1 abc 1 1000000000000 1000000000000 1\n" + forged + "\n"});

  // Both store at once.
  constexpr int kEach = 150;
  auto poster = [](std::uint16_t port, const char* name) {
    HttpClient ingest(port);
    for (int i = 0; i < kEach; ++i) post(ingest, fmt::format("{} {}", name, i));
  };
  std::thread to_one(poster, first.http_adapter.port, "one");
  std::thread to_two(poster, second.http_adapter.port, "two");
  to_one.join();
  to_two.join();

  for (Watcher* watcher : {&on_one, &on_two}) {
    std::vector<Seen> seen;
    while (seen.size() < 2 * kEach) {
      auto record = next_record(*watcher);
      if (!record) break;
      seen.push_back(*record);
    }
    ASSERT_EQ(seen.size(), 2u * kEach) << watcher->last_error.message();
    std::map<std::string, int> next_of{{"one", 0}, {"two", 0}};
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (i > 0) EXPECT_GT(seen[i].id, seen[i - 1].id) << "in id order, none twice";
      // Each instance's records in the order it stored them.
      const std::string name = seen[i].msg.substr(0, 3);
      EXPECT_EQ(seen[i].msg, fmt::format("{} {}", name, next_of[name]++));
    }
    EXPECT_EQ(next_of["one"], kEach);
    EXPECT_EQ(next_of["two"], kEach);
    EXPECT_EQ(watcher->next_text(std::chrono::milliseconds(300)), std::nullopt) << "nothing more, nothing twice";
  }
}

TEST(Instances, AResumeOnAnotherInstanceMissesNoRecordWhoseIdCommitsLate) {
  SharedFeedPair pair;
  PgDatabase& db = pair.db;
  Config& first = pair.first;
  Config& second = pair.second;
  ServiceProcess& one = pair.one;
  ServiceProcess& two = pair.two;
  Watcher on_two(second.api.ws_port, "/");
  ASSERT_TRUE(two.wait_for_output("Registered"));

  HttpClient ingest(first.http_adapter.port);
  post(ingest, "first");
  const auto got_first = next_record(on_two);
  ASSERT_TRUE(got_first.has_value());
  EXPECT_EQ(got_first->msg, "first");

  // Another writer takes the next id and keeps its transaction open while
  // higher ids are stored and visible.
  OpenInsert late(db, "late");
  EXPECT_GT(late.id, got_first->id);
  for (const char* msg : {"after 1", "after 2", "after 3"}) post(ingest, msg);
  ASSERT_TRUE(
      eventually([&] { return db.query_value("SELECT count(*) FROM log_records WHERE msg LIKE 'after %'") == "3"; }));

  // Had they been sent, a client that went away after them would resume
  // after "after 3" and never see "late". They wait for the open one.
  const auto early = next_record(on_two, std::chrono::milliseconds(1000));
  EXPECT_FALSE(early.has_value()) << "sent before the lower id committed: " << early->msg;
  // That client goes away here and resumes on the other instance from the
  // last record it got.
  Watcher resumed(first.api.ws_port, fmt::format("/?after_id={}", got_first->id));
  ASSERT_TRUE(one.wait_for_output("Registered"));

  late.commit();
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    auto record = next_record(resumed);
    got.push_back(record ? record->msg : "(none)");
  }
  const std::vector<std::string> expected{"late", "after 1", "after 2", "after 3"};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(resumed.next_text(std::chrono::milliseconds(300)), std::nullopt) << "none twice";

  // Resuming after the commit replays the same from the database.
  Watcher replayed(second.api.ws_port, fmt::format("/?after_id={}", got_first->id));
  got.clear();
  for (int i = 0; i < 4; ++i) {
    auto record = next_record(replayed);
    got.push_back(record ? record->msg : "(none)");
  }
  EXPECT_EQ(got, expected);
}

TEST(Instances, WithoutNatsTheFeedSendsThisInstancesRecordsAndSaysSoOnceEachWay) {
  PgDatabase db;
  Config config = shared_feed_config(db);
  const std::uint16_t nats_port = varrow::testing::free_port();
  config.nats.port = nats_port;
  ServiceProcess service(config);
  wait_ready(service);
  constexpr const char* kDown = "Live feed: NATS is unreachable";
  constexpr const char* kBack = "Live feed: NATS is back";
  ASSERT_TRUE(service.wait_for_output(kDown)) << service.out();

  Watcher watcher(config.api.ws_port, "/");
  ASSERT_TRUE(service.wait_for_output("Registered"));
  HttpClient ingest(config.http_adapter.port);
  post(ingest, "alone 1");
  post(ingest, "alone 2");
  EXPECT_EQ(watcher.next_msg(), "alone 1");
  EXPECT_EQ(watcher.next_msg(), "alone 2");

  {
    NatsServerProcess nats(nats_port);
    ASSERT_TRUE(service.wait_for_output(kBack)) << service.out();
    post(ingest, "shared");
    EXPECT_EQ(watcher.next_msg(), "shared");
  }
  ASSERT_TRUE(service.wait_for_output(kDown, 2)) << service.out();
  post(ingest, "alone again");
  EXPECT_EQ(watcher.next_msg(), "alone again");
  // What another instance stores meanwhile is read from the database.
  db.execute("INSERT INTO log_records (level, log_t, app, metadata, msg) VALUES (1, now(), 'web', '{}', 'other')");
  EXPECT_EQ(watcher.next_msg(), "other");
  // Once each way, however long the outage and however many attempts.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string out = service.out();
  auto count = [&](const std::string& needle) {
    int n = 0;
    for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(kDown), 2) << out;
  EXPECT_EQ(count(kBack), 1) << out;
}
