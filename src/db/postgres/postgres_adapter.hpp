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
#include "db/postgres/text_search.hpp"

namespace varrow::db::postgres {

class Connection;

class FilterSql;
class ParamWriter;

// Runs `sql` as the connection's unnamed statement, with the parameters
// `write` gives, and returns its result. The next preparation of any unnamed
// statement releases it, so none outlives its use for long and releasing it
// costs no round trip of its own. `fixed_types` are the leading parameter
// types the text leaves the server to infer wrongly or not at all.
boost::asio::awaitable<Result<PgResult, Error>> run_unnamed(Connection& connection, std::string sql,
                                                            std::vector<TypeOid> fixed_types,
                                                            std::function<void(ParamWriter&)> write);

// The five column arrays of the grouped insert, one element per request.
Result<Params, Error> column_arrays_of(std::span<const LogRequest> requests);

// The parameters of the one-row insert, whose prepared types are `types`.
Result<Params, Error> row_params_of(const std::vector<TypeOid>& types, const LogRequest& request);

// The listing statement: $1 the last loaded record's id (or NULL), $2 the
// page size, then the filter's parameters from $3 on.
std::string listing_sql(const FilterSql& filter);
// The replay statement: $1 the id to start after, $2 the limit, then the
// filter's parameters from $3 on.
std::string replay_sql(const FilterSql& filter);

// How often each trigram occurs in the stored messages, from the table's
// statistics; empty (nothing known) when the statistics are missing.
boost::asio::awaitable<Result<TrigramFrequencies, Error>> load_trigram_frequencies(Connection& connection);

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
  // Defined in group.cpp, with the reasoning behind the positions table.
  boost::asio::awaitable<Result<StoredGroup, Error>> store_group(std::span<const LogRequest> requests,
                                                                 std::span<const std::optional<LogPosition>> positions,
                                                                 std::span<const LogPosition> settled) override;
  boost::asio::awaitable<Result<TransactionStatus, Error>> transaction_status(std::int64_t id) override;
  // Defined in settled_id.cpp, with why the locks on log_records tell.
  boost::asio::awaitable<Result<std::int64_t, Error>> settled_id(std::chrono::milliseconds pause) override;
  boost::asio::awaitable<Result<std::vector<LogRecord>, Error>> get_logs(const LogFilter& filter) override;
  boost::asio::awaitable<Result<std::vector<LogRecord>, Error>> get_logs_after(std::int64_t after_id,
                                                                               const LogFilter& filter,
                                                                               std::int64_t limit) override;
  boost::asio::awaitable<Result<std::vector<std::string>, Error>> get_apps() override;
  // Defined in volume.cpp.
  boost::asio::awaitable<Result<Volume, Error>> get_volume(const LogFilter& filter, std::chrono::seconds width,
                                                           std::int64_t max_buckets) override;

  // Defined in retention.cpp, beside the statements they run.
  boost::asio::awaitable<Result<PartitionUpkeep, Error>> keep_partitions(const RetentionPolicy& policy) override;
  boost::asio::awaitable<Result<std::uint64_t, Error>> delete_expired(const Expiry& expiry,
                                                                      std::int64_t batch) override;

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
  // The statements of a group's transaction, prepared on first use: those of
  // the positions table only when a group brings positions, so a database
  // without that table serves every other request.
  boost::asio::awaitable<Result<void, Error>> prepare_group_statements(bool with_positions);
  // The work between BEGIN and COMMIT; gives the transaction's id.
  boost::asio::awaitable<Result<std::int64_t, Error>> store_in_transaction(
      std::span<const LogRequest> requests, std::span<const std::optional<LogPosition>> positions,
      std::span<const LogPosition> settled, StoredGroup& group);
  // What every statement over the records needs first: the timeout, and
  // trigram frequencies no older than a few minutes.
  boost::asio::awaitable<Result<void, Error>> prepare_listing();
  // The insert's fourth parameter has the metadata column's type.
  bool metadata_is_jsonb() const { return insert_.param_types.size() > 3 && insert_.param_types[3] == oid::jsonb; }

  std::unique_ptr<Connection> connection_;
  PreparedStatement insert_;
  PreparedStatement insert_many_;
  PreparedStatement apps_;
  std::optional<PreparedStatement> transaction_id_;
  std::optional<PreparedStatement> claim_positions_;
  std::optional<PreparedStatement> settle_positions_;
  std::chrono::milliseconds wanted_timeout_{0};
  std::chrono::milliseconds applied_timeout_{0};
  TrigramFrequencies trigrams_;
  std::optional<std::chrono::steady_clock::time_point> trigrams_loaded_;
  // Whether the database keeps the volume rollup, learnt once per connection
  // on its first volume question that could use it: a rollup created later
  // serves the connections opened after it.
  std::optional<bool> volume_rollup_;
};

}  // namespace varrow::db::postgres
