/*
 * Starts the service as a child process against a test database and checks it from outside,
 * through its HTTP listeners, its output and its exit code. One test compares two metrics scrapes
 * around known requests, then shuts the service's database role out and lets it back in while
 * polling readiness. The other passes the database password through a file named in the
 * environment, then removes that file and expects start-up to fail. Objects are declared in
 * dependency order, database, then role, then service, because destruction runs the other way
 * round.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "service_config.hpp"
#include "service_process.hpp"
#include "support/env.hpp"
#include "support/exposition.hpp"
#include "support/http_client.hpp"
#include "support/pg_fixture.hpp"

using varrow::config::Config;
using varrow::testing::eventually;
using varrow::testing::free_port;
using varrow::testing::HttpClient;
using varrow::testing::loopback_config;
using varrow::testing::parse_exposition;
using varrow::testing::PgDatabase;
using varrow::testing::ServiceProcess;
using varrow::testing::wait_ready;

namespace {

// A login role of its own for one service, so that a test can refuse it the
// database without touching anyone else's sessions. Dropped with the object.
class ServiceRole {
 public:
  // The grant on all tables and sequences covers those that exist when it runs, so the schema must
  // already be in place. The role's name derives from the database's, since roles are shared by
  // the whole PostgreSQL cluster.
  explicit ServiceRole(const PgDatabase& db) : db_(db), name_(fmt::format("{}_role", db.name())) {
    db_.execute(
        fmt::format("CREATE ROLE \"{0}\" LOGIN PASSWORD 'role-password'; "
                    "GRANT ALL ON ALL TABLES IN SCHEMA public TO \"{0}\"; "
                    "GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO \"{0}\"",
                    name_));
  }
  // Logins are refused and sessions ended before the role goes. DROP OWNED also revokes the grants
  // made in the constructor; PostgreSQL refuses to drop a role that still holds privileges.
  ~ServiceRole() {
    try {
      allow_login(false);
      db_.execute(fmt::format("DROP OWNED BY \"{0}\"; DROP ROLE \"{0}\"", name_));
    } catch (...) {
      // A role left behind harms no other test.
    }
  }
  void use_in(Config& config) const {
    config.db.username = name_;
    config.db.password = "role-password";
  }
  // Refusing also ends the role's open sessions, as a database going away would.
  void allow_login(bool allowed) const {
    // NOLOGIN comes before the termination: it leaves open sessions alone, and in the other order
    // a client could reconnect in between.
    db_.execute(fmt::format("ALTER ROLE \"{}\" {}", name_, allowed ? "LOGIN" : "NOLOGIN"));
    if (!allowed) {
      db_.execute(fmt::format("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '{}'", name_));
    }
  }

 private:
  // A reference, used again in the destructor, so the database object must outlive this one.
  const PgDatabase& db_;
  std::string name_;
};

std::string body(int n) { return fmt::format(R"({{"log_t":"2021-03-04T10:00:00Z","app":"ops","msg":"m{}"}})", n); }

}  // namespace

TEST(Operator, AdminRoutesFollowTheServiceAndItsDatabase) {
  PgDatabase db;
  ServiceRole role(db);
  Config config = loopback_config(db);
  role.use_in(config);
  ServiceProcess service(config);
  wait_ready(service);

  HttpClient admin(config.admin.port);
  EXPECT_EQ(admin.request("GET", "/health").status, 200u);
  // The page is mounted beside the operators' routes; other paths are 404.
  EXPECT_EQ(admin.request("GET", "/").header_values("Content-Type"),
            std::vector<std::string>{"text/html; charset=utf-8"});
  EXPECT_EQ(admin.request("GET", "/no-such-file").status, 404u);
  auto ready = admin.request("GET", "/ready");
  EXPECT_EQ(ready.status, 200u) << ready.body;

  // Counters are compared as differences from this scrape, so whatever start-up already counted
  // does not matter.
  const auto before = parse_exposition(admin.request("GET", "/metrics").body);
  HttpClient ingest(config.http_adapter.port);
  EXPECT_EQ(ingest.request("POST", "/log", body(0)).status, 201u);
  EXPECT_EQ(ingest.request("POST", "/log", "{").status, 400u);
  ASSERT_TRUE(eventually([&] { return db.query_value("SELECT count(*) FROM log_records") == "1"; }));
  // The row is visible at its commit, a moment before the pipeline counts it.
  std::string text;
  // The lambda leaves its latest scrape in `text`, and the checks below read that same scrape
  // rather than a newer one.
  ASSERT_TRUE(eventually([&] {
    text = admin.request("GET", "/metrics").body;
    return parse_exposition(text).at("varrow_records_stored_total") > before.at("varrow_records_stored_total");
  })) << text;
  EXPECT_EQ(varrow::testing::promtool_problems(text), "") << text;
  const auto after = parse_exposition(text);
  // Two posts were sent, one valid and one cut short: received moves by 2, accepted and rejected
  // by 1 each. The one stored record makes a batch of size 1, which falls in the bucket with upper
  // bound 1.
  for (const auto& [series, moved] : std::vector<std::pair<std::string, double>>{
           {R"(varrow_ingest_requests_received_total{adapter="http"})", 2},
           {R"(varrow_ingest_requests_accepted_total{adapter="http"})", 1},
           {R"(varrow_ingest_requests_rejected_total{adapter="http",reason="invalid"})", 1},
           {"varrow_records_stored_total", 1},
           {"varrow_store_batch_records_count", 1},
           {R"(varrow_store_batch_records_bucket{le="1"})", 1},
       }) {
    EXPECT_EQ(after.at(series) - before.at(series), moved) << series;
  }
  EXPECT_EQ(after.at("varrow_nats_connected"), 1);
  // A pooled connection may be idle or in use at the moment of the scrape, so the sum is checked.
  EXPECT_GE(after.at(R"(varrow_db_pool_connections{state="idle"})") +
                after.at(R"(varrow_db_pool_connections{state="in_use"})"),
            1);
  EXPECT_GT(after.at("process_resident_memory_bytes"), 0);

  // The database refuses the service: its sessions end and new ones are refused.
  role.allow_login(false);
  // Storing stalls at the first failed attempt, and the database counts as
  // unreachable once a new connection has been refused too.
  int sent = 1;
  // Each poll posts a fresh record, giving the service something to store and so a reason to touch
  // the database. The posts' own answers are not checked.
  const bool unready = eventually([&] {
    ingest.request("POST", "/log", body(sent++));
    const auto ready = admin.request("GET", "/ready");
    return ready.status == 503 && ready.body == R"({"status":"not ready","reason":"database unreachable"})";
  });
  ASSERT_TRUE(unready) << service.out();
  EXPECT_EQ(admin.request("GET", "/health").status, 200u);

  role.allow_login(true);
  const bool ready_again = eventually([&] {
    ingest.request("POST", "/log", body(sent++));
    return admin.request("GET", "/ready").status == 200;
  });
  EXPECT_TRUE(ready_again) << service.out();
  EXPECT_TRUE(service.running());
}

TEST(Operator, PasswordFromAFileNamedInTheEnvironmentIsUsedAndNeverLogged) {
  PgDatabase db;
  Config config = loopback_config(db);
  const std::string password = config.db.password;
  // With a wrong password in the configuration, a working login points to the file's contents
  // having been used.
  config.db.password = "wrong-password";
  const auto file = std::filesystem::temp_directory_path() / fmt::format("varrow-pw-{}", ::getpid());
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the service starts.
  std::ofstream(file) << password << "\n";
  ::setenv("VARROW_DB_PASSWORD_FILE", file.c_str(), 1);
  ::setenv("VARROW_HTTP_ADAPTER_PORT", std::to_string(free_port()).c_str(), 1);
  // Read back before the variable is unset; `config` still holds a different port from the one the
  // service is told to use.
  const std::uint16_t ingest_port = static_cast<std::uint16_t>(std::stoi(::getenv("VARROW_HTTP_ADAPTER_PORT")));
  ServiceProcess service(config);
  ::unsetenv("VARROW_DB_PASSWORD_FILE");
  ::unsetenv("VARROW_HTTP_ADAPTER_PORT");

  wait_ready(service);
  HttpClient ingest(ingest_port);
  EXPECT_EQ(ingest.request("POST", "/log", body(1)).status, 201u);
  EXPECT_TRUE(eventually([&] { return db.query_value("SELECT count(*) FROM log_records") == "1"; }));
  EXPECT_EQ(service.out().find(password), std::string::npos);
  EXPECT_EQ(service.err().find(password), std::string::npos);

  // An unreadable password file is a fatal start-up error naming the file.
  std::filesystem::remove(file);
  ::setenv("VARROW_DB_PASSWORD_FILE", file.c_str(), 1);
  ServiceProcess failing(config);
  ::unsetenv("VARROW_DB_PASSWORD_FILE");
  // Waiting for the exit first means the error text is read from a process that has finished.
  EXPECT_EQ(failing.wait_exit(), 101);
  EXPECT_NE(failing.err().find("Password file should be readable: " + file.string()), std::string::npos)
      << failing.err();
}
