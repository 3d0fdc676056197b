// The service secured as an operator sets it up: TLS on every listener with
// tokens, the certificate rotated with SIGHUP, a warning for every listener
// open beyond loopback without tokens, and a verified TLS connection to
// PostgreSQL.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "service_config.hpp"
#include "service_process.hpp"
#include "support/env.hpp"
#include "support/http_client.hpp"
#include "support/pg_fixture.hpp"
#include "support/test_ca.hpp"
#include "support/tokens.hpp"

using varrow::config::Config;
using namespace varrow::testing;

namespace {

const std::string kLogBody = R"({"lvl":2,"log_t":"2026-12-17T05:00:00Z","app":"secured","meta":{},"msg":"over tls"})";

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(SecuredService, TakesTokensOverTlsOnEveryListenerAndServesARotatedCertificateAfterSighup) {
  PgDatabase db;
  TestCa ca;
  Config config = loopback_config_without_nats(db);
  config.auth = test_auth_config();
  config.tls = {ca.path("server.pem"), ca.path("server.key"), ca.path("ca.pem")};
  ServiceProcess service(config);
  wait_ready(service);
  EXPECT_TRUE(service.wait_for_output(fmt::format("Page for people: https://127.0.0.1:{}/", config.admin.port)));
  // Every listener is on loopback: no warning about open listeners.
  EXPECT_EQ(service.out().find("takes no tokens"), std::string::npos) << service.out();

  const ClientTls trusting{ca.path("ca.pem"), {}, {}};
  HttpClient ingest(config.http_adapter.port, std::chrono::seconds(5), &trusting);
  EXPECT_EQ(ingest.request("POST", "/log", kLogBody).status, 401u);
  EXPECT_EQ(
      ingest.request("POST", "/log", kLogBody, {{"Authorization", fmt::format("Bearer {}", kIngestToken)}}).status,
      201u);
  EXPECT_TRUE(eventually([&] { return stored_rows(db) == 1; }));
  HttpClient query(config.api.port, std::chrono::seconds(5), &trusting);
  const auto listing = query.request("GET", "/logs", {}, {{"Authorization", fmt::format("Bearer {}", kReadToken)}});
  EXPECT_EQ(listing.status, 200u);
  EXPECT_NE(listing.body.find("over tls"), std::string::npos);
  // Plain HTTP to a TLS port gets nothing but a closed connection.
  HttpClient plain(config.api.port);
  plain.send_raw("GET /logs HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(plain.read_until_closed().find("HTTP/1.1"), std::string::npos);

  const auto subject = [&] {
    return run_command(fmt::format("echo | timeout 10 openssl s_client -connect 127.0.0.1:{} -CAfile {}",
                                   config.admin.port, ca.path("ca.pem")))
        .output;
  };
  EXPECT_NE(subject().find("O = first"), std::string::npos);
  ca.rotate_server("second");
  // The certificate and key are read again on SIGHUP, not before.
  EXPECT_NE(subject().find("O = first"), std::string::npos);
  service.signal(SIGHUP);
  ASSERT_TRUE(service.wait_for_output("Reloaded the TLS certificate")) << service.out();
  EXPECT_NE(subject().find("O = second"), std::string::npos);
  // Connections opened before go on.
  EXPECT_EQ(query.request("GET", "/apps", {}, {{"Authorization", fmt::format("Bearer {}", kReadToken)}}).status, 200u);
  EXPECT_TRUE(service.running());
  // No token text reached the console.
  EXPECT_EQ(service.out().find(kIngestToken), std::string::npos);
  EXPECT_EQ(service.out().find(kReadToken), std::string::npos);
}

TEST(SecuredService, WarnsOnceForEachListenerReachableFromOtherMachinesWithoutTokens) {
  PgDatabase db;
  Config config = loopback_config_without_nats(db);
  for (auto* host : {&config.api.host, &config.api.ws_host, &config.http_adapter.host, &config.admin.host}) {
    *host = "0.0.0.0";
  }
  {
    ServiceProcess service(config);
    wait_ready(service);
    EXPECT_EQ(count_of(service.out(), "is reachable from other machines and takes no tokens"), 4u) << service.out();
  }
  config.auth = test_auth_config();
  ServiceProcess guarded(config);
  wait_ready(guarded);
  EXPECT_EQ(guarded.out().find("takes no tokens"), std::string::npos) << guarded.out();
}

TEST(SecuredService, AnUnreadableTokenFileStopsStartUpWith101) {
  PgDatabase db;
  Config config = loopback_config_without_nats(db);
  config.auth.tokens.push_back(
      {"shipper", static_cast<varrow::config::Scopes>(varrow::config::Scope::Ingest), {}, "/nonexistent/varrow-token"});
  ServiceProcess service(config);
  EXPECT_EQ(service.wait_exit(), 101);
  EXPECT_NE(service.err().find("Token secrets should be readable: token shipper: /nonexistent/varrow-token"),
            std::string::npos)
      << service.err();
}

namespace {

// Turns TLS on for the test command's PostgreSQL server with the test CA's
// server certificate, for the life of the object; connections without TLS
// are still taken, so other tests go on as before.
class ServerTls {
 public:
  ServerTls(const PgDatabase& db, const TestCa& ca) : db_(db) {
    // The server reads its key only when it belongs to it and is private.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("varrow-pg-tls-{}", ::getpid());
    std::filesystem::create_directories(dir_);
    std::filesystem::copy_file(ca.path("server.pem"), dir_ / "server.pem",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(ca.path("server.key"), dir_ / "server.key",
                               std::filesystem::copy_options::overwrite_existing);
    run_command(fmt::format("chown -R postgres '{}' 2>/dev/null; chmod 700 '{}'; chmod 600 '{}/server.key'",
                            dir_.string(), dir_.string(), dir_.string()));
    db_.execute(fmt::format("ALTER SYSTEM SET ssl_cert_file = '{}'", (dir_ / "server.pem").string()));
    db_.execute(fmt::format("ALTER SYSTEM SET ssl_key_file = '{}'", (dir_ / "server.key").string()));
    db_.execute("ALTER SYSTEM SET ssl = on");
    db_.execute("SELECT pg_reload_conf()");
  }
  ~ServerTls() {
    try {
      db_.execute("ALTER SYSTEM RESET ssl");
      db_.execute("ALTER SYSTEM RESET ssl_cert_file");
      db_.execute("ALTER SYSTEM RESET ssl_key_file");
      db_.execute("SELECT pg_reload_conf()");
    } catch (...) {
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  const PgDatabase& db_;
  std::filesystem::path dir_;
};

// Whether a client reaches the server over TLS with `sslmode` and the CA.
bool tls_connects(const varrow::config::DbConfig& db, const std::string& ca_file) {
  const std::string port = std::to_string(db.port);
  const char* keys[] = {"host", "port", "dbname", "user", "password", "sslmode", "sslrootcert", nullptr};
  const char* values[] = {db.host.c_str(),     port.c_str(),  db.database.c_str(), db.username.c_str(),
                          db.password.c_str(), "verify-full", ca_file.c_str(),     nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  const bool ok = PQstatus(conn) == CONNECTION_OK;
  PQfinish(conn);
  return ok;
}

}  // namespace

TEST(DatabaseTls, VerifyFullConnectsOverTlsAndAWrongCaStopsStartUpWith101) {
  PgDatabase db;
  const TestCa ca;
  const ServerTls server_tls(db, ca);
  // The reload reaches the server a moment later.
  ASSERT_TRUE(eventually([&] { return tls_connects(db.config(), ca.path("ca.pem")); }));

  Config config = loopback_config_without_nats(db);
  config.db.sslmode = varrow::config::SslMode::VerifyFull;
  config.db.sslrootcert = ca.path("ca.pem");
  {
    ServiceProcess service(config);
    wait_ready(service);
    HttpClient ingest(config.http_adapter.port);
    EXPECT_EQ(ingest.request("POST", "/log", kLogBody).status, 201u);
    EXPECT_TRUE(eventually([&] { return stored_rows(db) == 1; }));
    // Every session of the service on this database is encrypted.
    const auto sessions = db.query_value(
        fmt::format("SELECT count(*) FILTER (WHERE s.ssl) || '/' || count(*) FROM pg_stat_activity a "
                    "JOIN pg_stat_ssl s USING (pid) WHERE a.datname = '{}' AND a.pid <> pg_backend_pid()",
                    db.name()));
    ASSERT_TRUE(sessions.has_value());
    const auto slash = sessions->find('/');
    EXPECT_EQ(sessions->substr(0, slash), sessions->substr(slash + 1)) << *sessions;
    EXPECT_NE(*sessions, "0/0");
  }

  config.db.sslrootcert = ca.path("other-ca.pem");
  ServiceProcess refused(config);
  EXPECT_EQ(refused.wait_exit(), 101);
  EXPECT_NE(refused.err().find("DB connection successful"), std::string::npos) << refused.err();
  EXPECT_NE(refused.out().find("certificate verify failed"), std::string::npos) << refused.out();
}
