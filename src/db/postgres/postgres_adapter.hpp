#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/port.hpp"
#include "db/postgres/statement.hpp"

namespace varrow::db::postgres {

class Connection;

// The listing statement with `meta_pairs` metadata conditions: $1..$5 are the
// filters, $6 the page size, then a key and a value parameter per pair.
// Keys and values are only ever bound, never written into the text.
std::string listing_sql(std::size_t meta_pairs);

// The replay statement with `meta_pairs` metadata conditions: $1 the id to
// start after, $2..$5 the listing's time, application and text filters, $6
// the minimum level, $7 the limit, then a key and a value parameter per pair.
std::string replay_sql(std::size_t meta_pairs);

// The store over one PostgreSQL connection, with the inserts and the
// application list prepared once for the connection's life. Used by one
// borrower at a time. Every operation returns a db::Error for any failure
// (statement, connection, a row that cannot become a record); none throws
// for what the server sends.
class PostgresAdapter final : public DbPort {
 public:
  // Prepares both statements on `connection`, sent together and awaited
  // jointly. Fails when either cannot be prepared (table missing, rights).
  static boost::asio::awaitable<Result<std::unique_ptr<PostgresAdapter>, Error>> create(
      std::unique_ptr<Connection> connection);

  ~PostgresAdapter() override;

  boost::asio::awaitable<Result<LogRecord, Error>> store_log(const LogRequest& request) override;
  boost::asio::awaitable<Result<StoredRows, Error>> store_logs(std::span<const LogRequest> requests) override;
  boost::asio::awaitable<Result<std::vector<LogRecord>, Error>> get_logs(const LogFilter& filter) override;
  boost::asio::awaitable<Result<std::vector<LogRecord>, Error>> get_logs_after(std::int64_t after_id,
                                                                              const LogFilter& filter,
                                                                              Level min_level,
                                                                              std::int64_t limit) override;
  boost::asio::awaitable<Result<std::vector<std::string>, Error>> get_apps() override;

  Connection& connection() { return *connection_; }

  // The server-side limit on each statement of the operations that follow
  // (statement_timeout); zero leaves the session's default. No I/O here: the
  // setting is sent with the next operation, and only when it changes, so a
  // connection that keeps serving one kind of borrower pays for it once. A
  // statement past the limit fails alone; the connection stays usable.
  void set_statement_timeout(std::chrono::milliseconds limit) { wanted_timeout_ = limit; }

 private:
  PostgresAdapter(std::unique_ptr<Connection> connection, PreparedStatement insert, PreparedStatement insert_many,
                  PreparedStatement apps);

  boost::asio::awaitable<Result<void, Error>> apply_statement_timeout();

  std::unique_ptr<Connection> connection_;
  PreparedStatement insert_;
  PreparedStatement insert_many_;
  PreparedStatement apps_;
  std::chrono::milliseconds wanted_timeout_{0};
  std::chrono::milliseconds applied_timeout_{0};
};

}  // namespace varrow::db::postgres
