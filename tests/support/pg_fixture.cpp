/*
 * Gives a test its own PostgreSQL database and the means to inspect and disturb it. Creating and
 * dropping go through short-lived sessions on the "postgres" database, while the other statements
 * use one session held open on the test's database. Backends are ended through SQL, but paused and
 * resumed with signals, which requires the server to be on the same machine and its processes to
 * be open to signals from the test's user.
 */
#include "support/pg_fixture.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "support/env.hpp"

namespace varrow::testing {
namespace {

using db::postgres::PgConn;
using db::postgres::PgResult;

PgConn connect_blocking(const PgServer& server, const std::string& dbname) {
  const std::string port = std::to_string(server.port);
  // Keys and values pair up by position, and both arrays end with a null pointer.
  const char* keys[] = {"host", "port", "dbname", "user", "password", "sslmode", nullptr};
  const char* values[] = {server.host.c_str(),     port.c_str(), dbname.c_str(), server.user.c_str(),
                          server.password.c_str(), "disable",    nullptr};
  PgConn conn(PQconnectdbParams(keys, values, 0));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied into the exception before conn is
    // destroyed.
    throw std::runtime_error(std::string("test database server: ") + PQerrorMessage(conn.get()));
  }
  return conn;
}

// Runs `sql` and returns its last result, which must not have failed.
PgResult run(PGconn* conn, const std::string& sql) {
  // PQexec accepts several statements in one string and stops at the first that fails, so the last
  // result also reveals an earlier failure.
  PgResult result(PQexec(conn, sql.c_str()));
  auto status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(fmt::format("{}\n  in: {}", PQresultErrorMessage(result.get()), sql));
  }
  return result;
}

// Uses a separate session because PostgreSQL cannot drop the database a session is connected to.
void run_admin(const std::string& sql) {
  const PgConn admin = connect_blocking(pg_server(), "postgres");
  run(admin.get(), sql);
}

std::string unique_name() {
  static std::atomic<int> counter{0};
  std::random_device random;
  // Gives names such as varrow_test_4321_0_00c0ffee. The process id and counter tell parallel
  // processes and objects apart, and lower-case letters, digits and underscores need no quoting in
  // SQL.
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
    // A constructor that throws gets no destructor call, so the database just created is dropped
    // here before the error goes on.
    release();
    throw;
  }
}

PgDatabase::~PgDatabase() { release(); }

// Shared by the destructor and the failed constructor. The order matters: wake paused backends,
// close the fixture's own session, then drop the database. It must not throw, since it also runs
// during destruction.
void PgDatabase::release() noexcept {
  // A stopped backend could not end when the database is dropped.
  for (int pid : paused_) ::kill(pid, SIGCONT);
  paused_.clear();
  conn_.reset();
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

void PgDatabase::execute(const std::string& sql) const { run(conn_.get(), sql); }

std::optional<std::string> PgDatabase::query_value(const std::string& sql) const {
  const PgResult result = run(conn_.get(), sql);
  // The row and column counts are checked first, because cell 0,0 can be asked about only if it
  // exists.
  if (PQntuples(result.get()) == 0 || PQnfields(result.get()) == 0 || PQgetisnull(result.get(), 0, 0)) {
    return std::nullopt;
  }
  return PQgetvalue(result.get(), 0, 0);
}

void PgDatabase::terminate_backend(int pid) const {
  execute(fmt::format("SELECT pg_terminate_backend({})", pid));
  // pg_terminate_backend returns once the signal is sent, not when the process is gone, so its
  // exit is polled for. Signal 0 delivers nothing and only tests whether the pid exists.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The process closes its socket when it exits; EPERM means it still exists
  // but belongs to another user.
  while (::kill(pid, 0) == 0 || errno == EPERM) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("backend did not end");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int PgDatabase::sessions_waiting_on_a_lock() const {
  // A lock wait shows up as wait_event_type 'Lock'. The session running this query is left out of
  // the count.
  return std::stoi(query_value(fmt::format("SELECT count(*) FROM pg_stat_activity WHERE datname = '{}' "
                                           "AND pid <> pg_backend_pid() AND wait_event_type = 'Lock'",
                                           name_))
                       .value_or("0"));
}

void PgDatabase::pause_backend(int pid) {
  if (::kill(pid, SIGSTOP) != 0) throw std::runtime_error(fmt::format("cannot stop backend {}", pid));
  // Recorded only after the stop succeeded, so that release() can wake the backend if the test
  // never does.
  paused_.push_back(pid);
}

void PgDatabase::resume_backend(int pid) {
  // Forgotten first, so release() will not signal this pid again later, when it might belong to
  // another process.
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
