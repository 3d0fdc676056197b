/*
 * Gives each test service a configuration with listener ports and a NATS subject prefix of its
 * own, and gives the tests their polling waits and a count of the stored rows.
 */
#include "service_config.hpp"

#include <unistd.h>

#include <atomic>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/env.hpp"
#include "support/http_client.hpp"

namespace varrow::testing {

config::Config loopback_config(const PgDatabase& db) {
  static std::atomic<int> counter{0};
  config::Config c = config::Config::defaults();
  c.db = db.config();
  c.nats.host = "127.0.0.1";
  c.nats.port = nats_port();
  // The process id keeps test programs apart and the counter keeps calls within one apart: the
  // first call in process 4242 gives "e2e.4242.0.", to which a test appends the last part of a
  // subject.
  c.nats.topic_prefix = fmt::format("e2e.{}.{}.", ::getpid(), counter++);
  for (auto* host : {&c.api.host, &c.api.ws_host, &c.http_adapter.host, &c.admin.host}) *host = "127.0.0.1";
  c.api.port = free_port();
  c.api.ws_port = free_port();
  c.http_adapter.port = free_port();
  c.admin.port = free_port();
  return c;
}

config::Config loopback_config_without_nats(const PgDatabase& db) {
  config::Config c = loopback_config(db);
  c.nats.port = free_port();
  return c;
}

void wait_ready(const ServiceProcess& service) {
  ASSERT_TRUE(service.wait_for_output("[varrow] - Ready\n")) << service.out() << service.err();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  return wait_until(condition, limit, std::chrono::milliseconds(50));
}

// value() throws when the query gives no value, so a missing result never passes for zero rows.
int stored_rows(const PgDatabase& db) { return std::stoi(db.query_value("SELECT count(*) FROM log_records").value()); }

}  // namespace varrow::testing
