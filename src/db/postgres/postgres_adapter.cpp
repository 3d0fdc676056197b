#include "db/postgres/postgres_adapter.hpp"

#include <charconv>
#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "db/postgres/connection.hpp"
#include "db/postgres/filter_sql.hpp"
#include "db/postgres/param_writer.hpp"
#include "db/postgres/row.hpp"
#include "platform/net.hpp"

namespace varrow::db::postgres {
namespace {

constexpr const char* kInsertName = "varrow_insert_log";
// Both inserts return every column of the record but metadata: the store
// has the value it wrote, and sending its text back and reading it again
// cost both sides more than the rest of the row (see as_stored).
constexpr const char* kInsertSql =
    "INSERT INTO log_records (level, log_t, app, metadata, msg) VALUES ($1, $2, $3, $4, $5) "
    "RETURNING id, level, log_t, create_t, app, msg";
// Many rows in one statement: one array per column, unnested in the order
// given, so the identity column numbers them in that order, and RETURNING
// hands them back in it.
constexpr const char* kInsertManyName = "varrow_insert_logs";
constexpr const char* kInsertManySql =
    "INSERT INTO log_records (level, log_t, app, metadata, msg) "
    "SELECT level, log_t, app, metadata, msg "
    "FROM unnest($1::smallint[], $2::timestamptz[], $3::text[], $4::jsonb[], $5::text[]) "
    "WITH ORDINALITY AS r(level, log_t, app, metadata, msg, position) "
    "ORDER BY position RETURNING id, level, log_t, create_t, app, msg";
constexpr const char* kAppsName = "varrow_list_apps";
// The distinct names by a walk over the index on app that jumps from one
// name to the next, instead of reading the whole table: one index descent
// per application, however many records each has.
constexpr const char* kAppsSql =
    "WITH RECURSIVE names(app) AS ("
    "(SELECT app FROM log_records ORDER BY app LIMIT 1) "
    "UNION ALL "
    "SELECT (SELECT r.app FROM log_records r WHERE r.app > n.app ORDER BY r.app LIMIT 1) "
    "FROM names n WHERE n.app IS NOT NULL) "
    "SELECT app FROM names WHERE app IS NOT NULL";

// How often the trigrams of the stored messages occur, from the statistics
// object the schema defines on them: one row per common trigram and its
// share of rows (then rows without a trigram: the smallest and largest share).
constexpr const char* kTrigramStatsSql =
    "SELECT COALESCE(t.elem, '') || chr(9) || t.share::text FROM ("
    "SELECT most_common_elems::text::text[] AS elems, most_common_elem_freqs AS shares "
    "FROM pg_stats_ext_exprs WHERE statistics_name = 'log_records_msg_trigrams' "
    "AND schemaname = ANY (current_schemas(false)) AND most_common_elems IS NOT NULL LIMIT 1) s, "
    "unnest(s.elems, s.shares) WITH ORDINALITY AS t(elem, share, n) ORDER BY t.n";
constexpr auto kTrigramRefresh = std::chrono::minutes(10);

// The page size of the listing; no argument changes it.
constexpr std::int64_t kPageSize = 70;

}  // namespace

std::string listing_sql(const FilterSql& filter) {
  // Ties on the effective time are broken by id, so the order is total and a
  // page that ends inside a tie continues with the rest of it. An id that no
  // record has gives the subquery NULL, and then no row at all.
  return fmt::format(
      "SELECT * FROM log_records WHERE "
      "($1::int8 IS NULL OR (COALESCE(log_t, create_t), id) < "
      "(SELECT COALESCE(log_t, create_t), id FROM log_records WHERE id = $1::int8)) "
      "AND {} ORDER BY COALESCE(log_t, create_t) DESC, id DESC LIMIT $2::int8",
      filter.conditions());
}

std::string replay_sql(const FilterSql& filter) {
  // Ordered by id, the primary key, whose index serves both the bound and the order.
  return fmt::format("SELECT * FROM log_records WHERE id > $1::int8 AND {} ORDER BY id LIMIT $2::int8",
                     filter.conditions());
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
  requests.push_back(
      PrepareRequest{kInsertManyName,
                     kInsertManySql,
                     {oid::int2_array, oid::timestamptz_array, oid::text_array, oid::jsonb_array, oid::text_array}});
  requests.push_back(PrepareRequest{kAppsName, kAppsSql, {}});
  auto prepared = co_await connection->prepare(std::move(requests));
  if (!prepared) co_return prepared.error();
  auto& statements = *prepared;
  co_return std::unique_ptr<PostgresAdapter>(new PostgresAdapter(std::move(connection), std::move(statements[0]),
                                                                 std::move(statements[1]), std::move(statements[2])));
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
  auto params = row_params_of(insert_.param_types, request);
  if (!params) co_return params.error();

  auto result = co_await connection_->execute(insert_, *params);
  if (!result) co_return result.error();
  co_return inserted_record_from_result(result->get(), request, insert_.param_types[3]);
}

net::awaitable<Result<PgResult, Error>> run_unnamed(Connection& connection, std::string sql,
                                                    std::vector<TypeOid> fixed_types,
                                                    std::function<void(ParamWriter&)> write) {
  std::vector<PrepareRequest> requests;
  requests.push_back(PrepareRequest{"", std::move(sql), std::move(fixed_types)});
  auto prepared = co_await connection.prepare(std::move(requests));
  if (!prepared) co_return prepared.error();
  const PreparedStatement& statement = prepared->front();

  ParamWriter writer(statement.param_types);
  write(writer);
  auto params = std::move(writer).finish();
  if (!params) co_return params.error();
  co_return co_await connection.execute(statement, *params);
}

namespace {

// Runs `sql` as the connection's unnamed statement, with the parameters
// `write` gives, and reads the records it returns. The next preparation of
// any unnamed statement releases it, so none outlives its use for long and
// releasing it costs no round trip of its own. Every parameter's type is
// given by a cast in the text, so the server infers each one.
net::awaitable<Result<std::vector<LogRecord>, Error>> records_of_unnamed(Connection& connection, std::string sql,
                                                                         std::function<void(ParamWriter&)> write) {
  auto result = co_await run_unnamed(connection, std::move(sql), {}, std::move(write));
  if (!result) co_return result.error();
  co_return records_from_result(result->get());
}

TrigramFrequencies trigram_frequencies_from(const PGresult* result) {
  auto rows = texts_from_result(result);
  if (!rows) return {};
  std::vector<std::string> trigrams;
  std::vector<double> shares;
  for (const std::string& row : *rows) {
    const auto tab = row.rfind('\t');
    if (tab == std::string::npos) return {};
    double share = 0;
    const char* first = row.data() + tab + 1;
    const char* last = row.data() + row.size();
    if (std::from_chars(first, last, share).ptr != last) return {};
    if (tab == 0) break;  // past the listed trigrams
    trigrams.push_back(row.substr(0, tab));
    shares.push_back(share);
  }
  return TrigramFrequencies(std::move(trigrams), shares);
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
    bool utf8 = true;
    auto framed = array.element([&](std::string& out) { utf8 = binary::write_json_value(out, oid::jsonb, r.meta); });
    if (!utf8) {
      // Only a string holding invalid UTF-8 gets here; it is refused, not mended.
      return Result<void, std::string>(boost::system::in_place_error, std::string(binary::kJsonNotUtf8));
    }
    return framed;
  });
  column(oid::text, [](binary::ArrayWriter& array, const LogRequest& r) {
    return array.element([&](std::string& out) { out += r.msg; });
  });
  if (failure) return Error{ErrorKind::Unknown, std::move(*failure)};
  return params;
}

}  // namespace

net::awaitable<Result<DbPort::StoredRows, Error>> PostgresAdapter::store_logs(std::span<const LogRequest> requests) {
  auto group = co_await store_group(requests, {}, {});
  if (!group) co_return group.error();
  // Without a second connection at hand the outcome stays unknown; a caller
  // that can ask calls store_group itself.
  if (group->unconfirmed_transaction) {
    Error unknown_outcome{ErrorKind::Unknown, "the connection failed while committing"};
    unknown_outcome.connection_failure = true;
    co_return unknown_outcome;
  }
  StoredRows rows;
  rows.reserve(group->rows.size());
  for (auto& row : group->rows) {
    // Without positions no request is skipped.
    if (row) rows.push_back(std::move(*row));
  }
  co_return rows;
}

Result<Params, Error> column_arrays_of(std::span<const LogRequest> requests) { return column_arrays(requests); }

Result<Params, Error> row_params_of(const std::vector<TypeOid>& types, const LogRequest& request) {
  ParamWriter writer(types);
  writer.level(request.lvl);
  writer.timestamptz(request.log_t);
  writer.text(request.app);
  writer.json(request.meta);
  writer.text(request.msg);
  return std::move(writer).finish();
}

net::awaitable<Result<TrigramFrequencies, Error>> load_trigram_frequencies(Connection& connection) {
  auto result = co_await run_unnamed(connection, kTrigramStatsSql, {}, [](ParamWriter&) {});
  if (!result) co_return result.error();
  co_return trigram_frequencies_from(result->get());
}

net::awaitable<Result<void, Error>> PostgresAdapter::prepare_listing() {
  if (wanted_timeout_ != applied_timeout_) {
    if (auto limited = co_await apply_statement_timeout(); !limited) co_return limited.error();
  }
  const auto now = std::chrono::steady_clock::now();
  if (!trigrams_loaded_ || now - *trigrams_loaded_ >= kTrigramRefresh) {
    // Without the statistics (an older schema, a table never analysed) the
    // search runs the plain pattern, as it always could.
    auto frequencies = co_await load_trigram_frequencies(*connection_);
    if (!frequencies) co_return frequencies.error();
    trigrams_ = std::move(*frequencies);
    trigrams_loaded_ = now;
  }
  co_return Result<void, Error>{};
}

net::awaitable<Result<std::vector<LogRecord>, Error>> PostgresAdapter::get_logs(const LogFilter& filter) {
  if (auto ready = co_await prepare_listing(); !ready) co_return ready.error();
  const FilterSql conditions(filter, trigrams_, metadata_is_jsonb(), 3);
  co_return co_await records_of_unnamed(*connection_, listing_sql(conditions), [&](ParamWriter& writer) {
    writer.int8(filter.last_loaded_record);
    writer.int8(kPageSize);
    conditions.write(writer);
  });
}

net::awaitable<Result<std::vector<LogRecord>, Error>> PostgresAdapter::get_logs_after(std::int64_t after_id,
                                                                                      const LogFilter& filter,
                                                                                      std::int64_t limit) {
  // Under the query limit like the listing: a rare filter over a large table
  // would otherwise hold the connection for as long as the scan takes.
  if (auto ready = co_await prepare_listing(); !ready) co_return ready.error();
  const FilterSql conditions(filter, trigrams_, metadata_is_jsonb(), 3);
  co_return co_await records_of_unnamed(*connection_, replay_sql(conditions), [&](ParamWriter& writer) {
    writer.int8(after_id);
    writer.int8(limit);
    conditions.write(writer);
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
