// Several instances of the service on one database and one NATS server: the
// work they share through a queue group, and the live feed they share.

#include <gtest/gtest.h>

#include <nats/nats.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "service_config.hpp"
#include "service_process.hpp"
#include "support/env.hpp"
#include "support/exposition.hpp"
#include "support/http_client.hpp"
#include "support/pg_fixture.hpp"

using varrow::config::Config;
using varrow::testing::eventually;
using varrow::testing::HttpClient;
using varrow::testing::loopback_config;
using varrow::testing::parse_exposition;
using varrow::testing::PgDatabase;
using varrow::testing::ServiceProcess;
using varrow::testing::stored_rows;
using varrow::testing::wait_ready;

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

void publish_requests(const std::string& subject, int count) {
  natsConnection* conn = nullptr;
  const std::string url = fmt::format("nats://127.0.0.1:{}", varrow::testing::nats_port());
  ASSERT_EQ(natsConnection_ConnectTo(&conn, url.c_str()), NATS_OK);
  for (int i = 0; i < count; ++i) {
    const auto payload = nlohmann::json{{"lvl", 1}, {"log_t", "2021-03-04T10:00:00Z"}, {"app", "nats"},
                                        {"meta", nlohmann::json::object()}, {"msg", fmt::format("nats {}", i)}}
                             .dump();
    EXPECT_EQ(natsConnection_PublishString(conn, subject.c_str(), payload.c_str()), NATS_OK);
  }
  EXPECT_EQ(natsConnection_FlushTimeout(conn, 5000), NATS_OK);
  natsConnection_Destroy(conn);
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
