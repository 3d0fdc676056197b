#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/port.hpp"
#include "db/postgres/handles.hpp"
#include "db/postgres/statement.hpp"

namespace varrow::db::postgres {

class Connection;
class ParamWriter;

// The filter's conditions on a row of log_records, joined by AND: min_time,
// max_time, apps and search_regex read $first to $first+3, then a key and a
// value parameter per metadata pair from $meta_first. The one place that
// writes them: the listing, the replay and the volume all filter through it.
// Keys and values are only ever bound, never written into the text.
std::string filter_conditions_sql(std::size_t first, std::size_t meta_pairs, std::size_t meta_first);
// The values of those conditions: min_time, max_time, apps, search_regex.
void write_conditions(ParamWriter& writer, const LogFilter& filter);
// A key and a value per metadata pair, in the filter's order.
void write_meta_pairs(ParamWriter& writer, const LogFilter& filter);

// Runs `sql` as the connection's unnamed statement, with the parameters
// `write` gives, and returns its result. The next preparation of any unnamed
// statement releases it, so none outlives its use for long and releasing it
// costs no round trip of its own. `fixed_types` are the leading parameter
// types the server cannot infer: those of the filters sent as a NULL of that
// type for their "IS NULL" tests.
boost::asio::awaitable<Result<PgResult, Error>> run_unnamed(Connection& connection, std::string sql,
                                                            std::vector<TypeOid> fixed_types,
                                                            std::function<void(ParamWriter&)> write);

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
  // Defined in volume.cpp.
  boost::asio::awaitable<Result<Volume, Error>> get_volume(const LogFilter& filter, std::chrono::seconds width,
                                                           std::int64_t max_buckets) override;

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
  // Whether the database keeps the volume rollup, learnt once per connection
  // on its first volume question that could use it: a rollup created later
  // serves the connections opened after it.
  std::optional<bool> volume_rollup_;
};

}  // namespace varrow::db::postgres
