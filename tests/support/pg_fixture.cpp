#include "support/pg_fixture.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "support/env.hpp"

namespace varrow::testing {
namespace {

PGconn* connect_blocking(const PgServer& server, const std::string& dbname) {
  const std::string port = std::to_string(server.port);
  const char* keys[] = {"host", "port", "dbname", "user", "password", "sslmode", nullptr};
  const char* values[] = {server.host.c_str(), port.c_str(),  dbname.c_str(), server.user.c_str(),
                          server.password.c_str(), "disable", nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("test database server: " + message);
  }
  return conn;
}

// Runs `sql` and returns its last result, which must not have failed.
PGresult* run(PGconn* conn, const std::string& sql) {
  PGresult* result = PQexec(conn, sql.c_str());
  auto status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    std::string message = PQresultErrorMessage(result);
    PQclear(result);
    throw std::runtime_error(fmt::format("{}\n  in: {}", message, sql));
  }
  return result;
}

void run_admin(const std::string& sql) {
  PGconn* admin = connect_blocking(pg_server(), "postgres");
  try {
    PQclear(run(admin, sql));
  } catch (...) {
    PQfinish(admin);
    throw;
  }
  PQfinish(admin);
}

std::string unique_name() {
  static std::atomic<int> counter{0};
  std::random_device random;
  return fmt::format("varrow_test_{}_{}_{:08x}", ::getpid(), counter++, random());
}

}  // namespace

PgDatabase::PgDatabase(Schema schema) : name_(unique_name()) {
  const PgServer server = pg_server();
  run_admin(fmt::format("CREATE DATABASE {}", name_));
  try {
    conn_ = connect_blocking(server, name_);
    if (schema == Schema::Apply) {
      std::ifstream file(server.schema_file);
      if (!file) throw std::runtime_error("cannot read the schema file " + server.schema_file);
      std::stringstream text;
      text << file.rdbuf();
      execute(text.str());
    }
  } catch (...) {
    release();
    throw;
  }
}

PgDatabase::~PgDatabase() { release(); }

void PgDatabase::release() noexcept {
  // A stopped backend could not end when the database is dropped.
  for (int pid : paused_) ::kill(pid, SIGCONT);
  paused_.clear();
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
  try {
    run_admin(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_));
  } catch (const std::exception&) {
    // A database left behind dies with the test command's server.
  }
}

config::DbConfig PgDatabase::config() const {
  const PgServer server = pg_server();
  config::DbConfig c;
  c.host = server.host;
  c.port = server.port;
  c.database = name_;
  c.username = server.user;
  c.password = server.password;
  return c;
}

config::DbConfig PgDatabase::socket_config() const {
  config::DbConfig c = config();
  c.host = pg_server().socket_dir;
  return c;
}

void PgDatabase::execute(const std::string& sql) const { PQclear(run(conn_, sql)); }

std::optional<std::string> PgDatabase::query_value(const std::string& sql) const {
  PGresult* result = run(conn_, sql);
  std::optional<std::string> value;
  if (PQntuples(result) > 0 && PQnfields(result) > 0 && !PQgetisnull(result, 0, 0)) {
    value = PQgetvalue(result, 0, 0);
  }
  PQclear(result);
  return value;
}

void PgDatabase::terminate_backend(int pid) const {
  execute(fmt::format("SELECT pg_terminate_backend({})", pid));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The process closes its socket when it exits; EPERM means it still exists
  // but belongs to another user.
  while (::kill(pid, 0) == 0 || errno == EPERM) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("backend did not end");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int PgDatabase::sessions_waiting_on_a_lock() const {
  return std::stoi(query_value(fmt::format("SELECT count(*) FROM pg_stat_activity WHERE datname = '{}' "
                                           "AND pid <> pg_backend_pid() AND wait_event_type = 'Lock'",
                                           name_))
                       .value_or("0"));
}

void PgDatabase::pause_backend(int pid) {
  if (::kill(pid, SIGSTOP) != 0) throw std::runtime_error(fmt::format("cannot stop backend {}", pid));
  paused_.push_back(pid);
}

void PgDatabase::resume_backend(int pid) {
  std::erase(paused_, pid);
  ::kill(pid, SIGCONT);
}

int PgDatabase::other_sessions() const {
  return std::stoi(query_value(fmt::format("SELECT count(*) FROM pg_stat_activity WHERE datname = '{}' "
                                           "AND pid <> pg_backend_pid()",
                                           name_))
                       .value_or("0"));
}

}  // namespace varrow::testing
