#include "db/postgres/postgres_adapter.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "db/postgres/connection.hpp"
#include "db/postgres/param_writer.hpp"
#include "db/postgres/row.hpp"
#include "platform/net.hpp"

namespace varrow::db::postgres {
namespace {

constexpr const char* kInsertName = "varrow_insert_log";
constexpr const char* kInsertSql =
    "INSERT INTO log_records (level, log_t, app, metadata, msg) VALUES ($1, $2, $3, $4, $5) RETURNING *";
// Many rows in one statement: one array per column, unnested in the order
// given, so the identity column numbers them in that order, and RETURNING
// hands them back in it.
constexpr const char* kInsertManyName = "varrow_insert_logs";
constexpr const char* kInsertManySql =
    "INSERT INTO log_records (level, log_t, app, metadata, msg) "
    "SELECT level, log_t, app, metadata, msg "
    "FROM unnest($1::smallint[], $2::timestamptz[], $3::text[], $4::jsonb[], $5::text[]) "
    "WITH ORDINALITY AS r(level, log_t, app, metadata, msg, position) "
    "ORDER BY position RETURNING *";
constexpr const char* kAppsName = "varrow_list_apps";
constexpr const char* kAppsSql = "SELECT DISTINCT(app) FROM log_records";

// The page size of the listing; no argument changes it.
constexpr std::int64_t kPageSize = 70;

}  // namespace

namespace {

// One condition per metadata pair, its key and value the parameters from `first`.
void append_meta_conditions(std::string& sql, std::size_t meta_pairs, std::size_t first) {
  for (std::size_t i = 0; i < meta_pairs; ++i) {
    const std::size_t key = first + 2 * i;
    fmt::format_to(std::back_inserter(sql), " AND (metadata ->> ${} = ${})", key, key + 1);
  }
}

}  // namespace

std::string listing_sql(std::size_t meta_pairs) {
  std::string sql =
      "SELECT * FROM log_records WHERE "
      "((COALESCE(log_t, create_t), id) < "
      "(SELECT COALESCE(log_t, create_t), id FROM log_records WHERE id = $1) OR $1 IS NULL) "
      "AND (COALESCE(log_t, create_t) > $2 OR $2 IS NULL) "
      "AND (COALESCE(log_t, create_t) < $3 OR $3 IS NULL) "
      "AND (app = any($4) OR $4 = '{}' OR $4 IS NULL) "
      "AND (msg ~ $5 OR $5 IS NULL)";
  append_meta_conditions(sql, meta_pairs, 7);
  // Ties on the effective time are broken by id, so the order is total and a
  // page that ends inside a tie continues with the rest of it.
  sql += " ORDER BY COALESCE(log_t, create_t) DESC, id DESC LIMIT $6";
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
  append_meta_conditions(sql, meta_pairs, 8);
  sql += " ORDER BY id LIMIT $7";
  return sql;
}

PostgresAdapter::PostgresAdapter(std::unique_ptr<Connection> connection, PreparedStatement insert,
                                 PreparedStatement insert_many, PreparedStatement apps)
    : connection_(std::move(connection)),
      insert_(std::move(insert)),
      insert_many_(std::move(insert_many)),
      apps_(std::move(apps)) {}

PostgresAdapter::~PostgresAdapter() = default;

net::awaitable<Result<std::unique_ptr<PostgresAdapter>, Error>> PostgresAdapter::create(
    std::unique_ptr<Connection> connection) {
  // The insert's parameter types are left to the server: it reports the
  // column types, and store_log refuses to write a value into a parameter of
  // another type, so a mismatching table stores nothing.
  std::vector<PrepareRequest> requests;
  requests.push_back(PrepareRequest{kInsertName, kInsertSql, {}});
  requests.push_back(PrepareRequest{
      kInsertManyName,
      kInsertManySql,
      {oid::int2_array, oid::timestamptz_array, oid::text_array, oid::jsonb_array, oid::text_array}});
  requests.push_back(PrepareRequest{kAppsName, kAppsSql, {}});
  auto prepared = co_await connection->prepare(std::move(requests));
  if (!prepared) co_return prepared.error();
  auto& statements = *prepared;
  co_return std::unique_ptr<PostgresAdapter>(new PostgresAdapter(
      std::move(connection), std::move(statements[0]), std::move(statements[1]), std::move(statements[2])));
}

net::awaitable<Result<void, Error>> PostgresAdapter::apply_statement_timeout() {
  const std::string sql = wanted_timeout_.count() > 0
                              ? fmt::format("SET statement_timeout = {}", wanted_timeout_.count())
                              : std::string("RESET statement_timeout");
  auto done = co_await connection_->run(sql);
  if (!done) co_return done.error();
  applied_timeout_ = wanted_timeout_;
  co_return Result<void, Error>{};
}

net::awaitable<Result<LogRecord, Error>> PostgresAdapter::store_log(const LogRequest& request) {
  if (wanted_timeout_ != applied_timeout_) {
    if (auto limited = co_await apply_statement_timeout(); !limited) co_return limited.error();
  }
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

namespace {

// The listing's and the replay's shared conditions, in the order both
// statements number them ($2 to $5).
void write_conditions(ParamWriter& writer, const LogFilter& filter) {
  writer.timestamptz(filter.min_time);
  writer.timestamptz(filter.max_time);
  writer.text_array(filter.apps);
  writer.text(filter.search_regex);
}

// A key and a value parameter per metadata pair, after every other parameter.
void write_meta_pairs(ParamWriter& writer, const LogFilter& filter) {
  for (const auto& [key, value] : filter.meta) {
    writer.text(key);
    writer.text(value);
  }
}

// Runs `sql` as the connection's unnamed statement, with the parameters
// `write` gives, and reads the records it returns. The next preparation of
// any unnamed statement releases it, so none outlives its use for long and
// releasing it costs no round trip of its own. `fixed_types` are the leading
// parameter types the server cannot infer: those of the filters sent as a
// NULL of that type for their "IS NULL" tests.
template <class WriteParams>
net::awaitable<Result<std::vector<LogRecord>, Error>> records_of_unnamed(Connection& connection, std::string sql,
                                                                       std::vector<TypeOid> fixed_types,
                                                                       WriteParams write) {
  std::vector<PrepareRequest> requests;
  requests.push_back(PrepareRequest{"", std::move(sql), std::move(fixed_types)});
  auto prepared = co_await connection.prepare(std::move(requests));
  if (!prepared) co_return prepared.error();
  const PreparedStatement& statement = prepared->front();

  ParamWriter writer(statement.param_types);
  write(writer);
  auto params = std::move(writer).finish();
  if (!params) co_return params.error();

  auto result = co_await connection.execute(statement, *params);
  if (!result) co_return result.error();
  co_return records_from_result(result->get());
}

// The five column arrays of a group of requests, each in binary form.
Result<Params, Error> column_arrays(std::span<const LogRequest> requests) {
  Params params;
  std::optional<std::string> failure;
  auto column = [&](TypeOid element, auto&& write_one) {
    params.push_owned([&](std::string& out) {
      if (failure) return;
      auto array = binary::ArrayWriter::start(out, element, requests.size());
      if (!array) {
        failure = array.error();
        return;
      }
      for (const LogRequest& request : requests) {
        auto written = write_one(*array, request);
        if (!written) {
          failure = written.error();
          return;
        }
      }
    });
  };
  column(oid::int2, [](binary::ArrayWriter& array, const LogRequest& r) {
    return array.element([&](std::string& out) { binary::write_int2(out, static_cast<std::int16_t>(r.lvl)); });
  });
  column(oid::timestamptz, [&](binary::ArrayWriter& array, const LogRequest& r) {
    Result<void, std::string> time_written;
    auto framed = array.element([&](std::string& out) { time_written = binary::write_timestamptz(out, r.log_t); });
    return time_written ? framed : time_written;
  });
  column(oid::text, [](binary::ArrayWriter& array, const LogRequest& r) {
    return array.element([&](std::string& out) { out += r.app; });
  });
  column(oid::jsonb, [&](binary::ArrayWriter& array, const LogRequest& r) {
    std::string text;
    try {
      text = r.meta.dump();
    } catch (const nlohmann::json::exception& e) {
      // Only a string holding invalid UTF-8 gets here; it is refused, not mended.
      return Result<void, std::string>(boost::system::in_place_error,
                                       fmt::format("cannot write the JSON value: {}", e.what()));
    }
    return array.element([&](std::string& out) { binary::write_json_text(out, oid::jsonb, text); });
  });
  column(oid::text, [](binary::ArrayWriter& array, const LogRequest& r) {
    return array.element([&](std::string& out) { out += r.msg; });
  });
  if (failure) return Error{ErrorKind::Unknown, std::move(*failure)};
  return params;
}

}  // namespace

net::awaitable<Result<DbPort::StoredRows, Error>> PostgresAdapter::store_logs(std::span<const LogRequest> requests) {
  // One row goes through the single-row insert, as any store takes it: it
  // needs no arrays, and an idle service answers its lone request as fast as
  // before. A row that cannot be read back then fails the call, which gives
  // up that one request just as a failed row of a group does.
  if (requests.size() == 1) co_return co_await DbPort::store_logs(requests);
  if (wanted_timeout_ != applied_timeout_) {
    if (auto limited = co_await apply_statement_timeout(); !limited) co_return limited.error();
  }
  auto params = column_arrays(requests);
  if (!params) co_return params.error();
  auto result = co_await connection_->execute(insert_many_, *params);
  if (!result) co_return result.error();
  // The rows are committed: from here on a failure concerns reading one back,
  // never storing it.
  co_return rows_from_result(result->get(), requests.size());
}

net::awaitable<Result<std::vector<LogRecord>, Error>> PostgresAdapter::get_logs(const LogFilter& filter) {
  if (wanted_timeout_ != applied_timeout_) {
    if (auto limited = co_await apply_statement_timeout(); !limited) co_return limited.error();
  }
  // The server infers the types after the fourth (text, bigint, text for
  // the metadata pairs).
  std::vector<TypeOid> fixed_types{oid::int8, oid::timestamptz, oid::timestamptz, oid::varchar_array};
  co_return co_await records_of_unnamed(
      *connection_, listing_sql(filter.meta.size()), std::move(fixed_types), [&filter](ParamWriter& writer) {
        writer.int8(filter.last_loaded_record);
        write_conditions(writer, filter);
        writer.int8(kPageSize);
        write_meta_pairs(writer, filter);
      });
}

net::awaitable<Result<std::vector<LogRecord>, Error>> PostgresAdapter::get_logs_after(std::int64_t after_id,
                                                                                     const LogFilter& filter,
                                                                                     Level min_level,
                                                                                     std::int64_t limit) {
  // Under the query limit like the listing: a rare filter over a large table
  // would otherwise hold the connection for as long as the scan takes.
  if (wanted_timeout_ != applied_timeout_) {
    if (auto limited = co_await apply_statement_timeout(); !limited) co_return limited.error();
  }
  // Like the listing, built per call: the number of metadata pairs varies.
  std::vector<TypeOid> fixed_types{oid::int8, oid::timestamptz, oid::timestamptz, oid::varchar_array,
                                   oid::text, oid::int2, oid::int8};
  co_return co_await records_of_unnamed(
      *connection_, replay_sql(filter.meta.size()), std::move(fixed_types), [&](ParamWriter& writer) {
        writer.int8(after_id);
        write_conditions(writer, filter);
        writer.level(min_level);
        writer.int8(limit);
        write_meta_pairs(writer, filter);
      });
}

net::awaitable<Result<std::vector<std::string>, Error>> PostgresAdapter::get_apps() {
  if (wanted_timeout_ != applied_timeout_) {
    if (auto limited = co_await apply_statement_timeout(); !limited) co_return limited.error();
  }
  Params none;
  auto result = co_await connection_->execute(apps_, none);
  if (!result) co_return result.error();
  co_return texts_from_result(result->get());
}

}  // namespace varrow::db::postgres
