#include "db/postgres/mod.hpp"

#include <utility>

#include <fmt/format.h>

#include "db/postgres/connection.hpp"
#include "db/postgres/param_writer.hpp"
#include "db/postgres/row.hpp"

namespace net = boost::asio;

namespace varrow::db::postgres {
namespace {

constexpr const char* kInsertName = "varrow_insert_log";
constexpr const char* kInsertSql =
    "INSERT INTO log_records (level, log_t, app, metadata, msg) VALUES ($1, $2, $3, $4, $5) RETURNING *";
constexpr const char* kAppsName = "varrow_list_apps";
constexpr const char* kAppsSql = "SELECT DISTINCT(app) FROM log_records";

// The page size of the listing; no argument changes it.
constexpr std::int64_t kPageSize = 70;

}  // namespace

std::string listing_sql(std::size_t meta_pairs) {
  std::string sql =
      "SELECT * FROM log_records WHERE "
      "(COALESCE(log_t, create_t) < (SELECT COALESCE(log_t, create_t) FROM log_records WHERE id = $1) OR $1 IS NULL) "
      "AND (COALESCE(log_t, create_t) > $2 OR $2 IS NULL) "
      "AND (COALESCE(log_t, create_t) < $3 OR $3 IS NULL) "
      "AND (app = any($4) OR $4 = '{}' OR $4 IS NULL) "
      "AND (msg ~ $5 OR $5 IS NULL)";
  for (std::size_t i = 0; i < meta_pairs; ++i) {
    const std::size_t key = 7 + 2 * i;
    fmt::format_to(std::back_inserter(sql), " AND (metadata ->> ${} = ${})", key, key + 1);
  }
  sql += " ORDER BY COALESCE(log_t, create_t) DESC LIMIT $6";
  return sql;
}

std::string replay_sql(std::size_t meta_pairs) {
  // Ordered by id, the primary key, whose index serves both the bound and the order.
  std::string sql =
      "SELECT * FROM log_records WHERE id > $1 "
      "AND (COALESCE(log_t, create_t) > $2 OR $2 IS NULL) "
      "AND (COALESCE(log_t, create_t) < $3 OR $3 IS NULL) "
      "AND (app = any($4) OR $4 = '{}' OR $4 IS NULL) "
      "AND (msg ~ $5 OR $5 IS NULL) "
      "AND level >= $6";
  for (std::size_t i = 0; i < meta_pairs; ++i) {
    const std::size_t key = 8 + 2 * i;
    fmt::format_to(std::back_inserter(sql), " AND (metadata ->> ${} = ${})", key, key + 1);
  }
  sql += " ORDER BY id LIMIT $7";
  return sql;
}

PostgresAdapter::PostgresAdapter(std::unique_ptr<Connection> connection, PreparedStatement insert,
                                 PreparedStatement apps)
    : connection_(std::move(connection)), insert_(std::move(insert)), apps_(std::move(apps)) {}

PostgresAdapter::~PostgresAdapter() = default;

net::awaitable<Result<std::unique_ptr<PostgresAdapter>, Error>> PostgresAdapter::create(
    std::unique_ptr<Connection> connection) {
  // The insert's parameter types are left to the server: it reports the
  // column types, and store_log refuses to write a value into a parameter of
  // another type, so a mismatching table stores nothing.
  std::vector<PrepareRequest> requests;
  requests.push_back(PrepareRequest{kInsertName, kInsertSql, {}});
  requests.push_back(PrepareRequest{kAppsName, kAppsSql, {}});
  auto prepared = co_await connection->prepare(std::move(requests));
  if (!prepared) co_return prepared.error();
  auto& statements = *prepared;
  co_return std::unique_ptr<PostgresAdapter>(
      new PostgresAdapter(std::move(connection), std::move(statements[0]), std::move(statements[1])));
}

net::awaitable<Result<LogRecord, Error>> PostgresAdapter::store_log(const LogRequest& request) {
  ParamWriter writer(insert_.param_types);
  writer.level(request.lvl);
  writer.timestamptz(request.log_t);
  writer.text(request.app);
  writer.json(request.meta);
  writer.text(request.msg);
  auto params = std::move(writer).finish();
  if (!params) co_return params.error();

  auto result = co_await connection_->execute(insert_, *params);
  if (!result) co_return result.error();
  co_return single_record_from_result(result->get());
}

net::awaitable<Result<std::vector<LogRecord>, Error>> PostgresAdapter::get_logs(const LogFilter& filter) {
  // The first four types are fixed so that an absent filter can be sent as a
  // NULL of that type for the "IS NULL" tests; the server infers the rest
  // (text, bigint, text for the metadata pairs).
  std::vector<PrepareRequest> requests;
  requests.push_back(PrepareRequest{
      "", listing_sql(filter.meta.size()), {oid::int8, oid::timestamptz, oid::timestamptz, oid::varchar_array}});
  auto prepared = co_await connection_->prepare(std::move(requests));
  if (!prepared) co_return prepared.error();
  const PreparedStatement& listing = prepared->front();

  ParamWriter writer(listing.param_types);
  writer.int8(filter.last_loaded_record);
  writer.timestamptz(filter.min_time);
  writer.timestamptz(filter.max_time);
  writer.text_array(filter.apps);
  writer.text(filter.search_regex);
  writer.int8(kPageSize);
  for (const auto& [key, value] : filter.meta) {
    writer.text(key);
    writer.text(value);
  }
  auto params = std::move(writer).finish();
  if (!params) co_return params.error();

  // The statement is the connection's unnamed one: the next preparation of
  // any unnamed statement releases it, so none outlives its use for long and
  // releasing it costs no round trip of its own.
  auto result = co_await connection_->execute(listing, *params);
  if (!result) co_return result.error();
  co_return records_from_result(result->get());
}

net::awaitable<Result<std::vector<LogRecord>, Error>> PostgresAdapter::get_logs_after(std::int64_t after_id,
                                                                                     const LogFilter& filter,
                                                                                     Level min_level,
                                                                                     std::int64_t limit) {
  // Like the listing, built per call (the number of metadata pairs varies)
  // on the unnamed statement, with the types of the filters that may be
  // NULL fixed for their "IS NULL" tests.
  std::vector<PrepareRequest> requests;
  requests.push_back(PrepareRequest{"",
                                    replay_sql(filter.meta.size()),
                                    {oid::int8, oid::timestamptz, oid::timestamptz, oid::varchar_array, oid::text,
                                     oid::int2, oid::int8}});
  auto prepared = co_await connection_->prepare(std::move(requests));
  if (!prepared) co_return prepared.error();
  const PreparedStatement& replay = prepared->front();

  ParamWriter writer(replay.param_types);
  writer.int8(after_id);
  writer.timestamptz(filter.min_time);
  writer.timestamptz(filter.max_time);
  writer.text_array(filter.apps);
  writer.text(filter.search_regex);
  writer.level(min_level);
  writer.int8(limit);
  for (const auto& [key, value] : filter.meta) {
    writer.text(key);
    writer.text(value);
  }
  auto params = std::move(writer).finish();
  if (!params) co_return params.error();

  auto result = co_await connection_->execute(replay, *params);
  if (!result) co_return result.error();
  co_return records_from_result(result->get());
}

net::awaitable<Result<std::vector<std::string>, Error>> PostgresAdapter::get_apps() {
  Params none;
  auto result = co_await connection_->execute(apps_, none);
  if (!result) co_return result.error();
  co_return texts_from_result(result->get());
}

}  // namespace varrow::db::postgres
