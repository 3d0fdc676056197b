#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/db.hpp"
#include "db/postgres/handles.hpp"

namespace varrow::testing {

// A database of its own for one test on the test command's PostgreSQL server:
// created under a unique name (so tests can run in parallel), the schema file
// applied unless asked otherwise, and dropped again (with any session still
// on it) when the object goes. Setup and inspection go through a blocking
// libpq connection of the test's own: test code runs on the test thread, not
// on the service's workers. Failures throw std::runtime_error with the
// server's text.
class PgDatabase {
 public:
  enum class Schema { Apply, Empty };

  explicit PgDatabase(Schema schema = Schema::Apply);
  ~PgDatabase();
  PgDatabase(const PgDatabase&) = delete;
  PgDatabase& operator=(const PgDatabase&) = delete;

  const std::string& name() const { return name_; }

  // Settings that reach this database over TCP on loopback.
  config::DbConfig config() const;
  // The same over the server's Unix-domain socket (host = socket directory).
  config::DbConfig socket_config() const;

  // Runs one or more SQL statements on this database.
  void execute(const std::string& sql) const;
  // The first column of the first row as text; nullopt for NULL or no row.
  std::optional<std::string> query_value(const std::string& sql) const;

  // Ends the server process `pid` (one session on this server) and waits
  // until it has exited, its socket closed, as if the server had dropped that
  // connection. The server runs on this machine.
  void terminate_backend(int pid) const;
  // The number of sessions on this database other than the fixture's own.
  int other_sessions() const;
  // The number of those sessions waiting for a lock.
  int sessions_waiting_on_a_lock() const;

  // Stops the server process `pid` (SIGSTOP) until resumed: its connection
  // stays open and silent, as behind a network that went quiet. Resumed at
  // the latest when the object goes.
  void pause_backend(int pid);
  void resume_backend(int pid);

 private:
  void release() noexcept;

  std::string name_;
  db::postgres::PgConn conn_;  // the fixture's own session on the database
  std::vector<int> paused_;
};

}  // namespace varrow::testing
