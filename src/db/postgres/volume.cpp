#include "db/postgres/volume.hpp"

#include <iterator>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "db/postgres/binary.hpp"
#include "db/postgres/connection.hpp"
#include "db/postgres/filter_sql.hpp"
#include "db/postgres/param_writer.hpp"
#include "db/postgres/postgres_adapter.hpp"
#include "platform/net.hpp"

namespace varrow::db::postgres {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// Rounding toward the past, also before the epoch.
std::int64_t floor_to(std::int64_t micros, std::int64_t width) {
  const std::int64_t q = micros / width;
  return (micros % width != 0 && micros < 0 ? q - 1 : q) * width;
}

using Bound = std::optional<std::int64_t>;

// The answer's bucket of each counted row, whichever part it comes from.
constexpr std::string_view kBucketOfRow =
    "date_bin($1 * interval '1 second', p.t, timestamptz '1970-01-01 00:00:00+00')";

// The four counts per bucket from rows `p` of a time and the records of each
// level it stands for (d, i, w, e).
std::string count_by_bucket_sql(std::string_view rows) {
  return fmt::format(
      "SELECT {0} AS t, sum(p.d)::int8, sum(p.i)::int8, sum(p.w)::int8, sum(p.e)::int8 "
      "FROM ({1}) AS p GROUP BY 1 HAVING sum(p.d + p.i + p.w + p.e) > 0 ORDER BY 1",
      kBucketOfRow, rows);
}

// The records' rows for count_by_bucket_sql, filtered by `conditions`. A
// level outside 0 to 3 (written by another program) is counted nowhere.
std::string record_rows_sql(const FilterSql& conditions) {
  return fmt::format(
      "SELECT COALESCE(log_t, create_t) AS t, (level = 0)::int4 AS d, (level = 1)::int4 AS i, "
      "(level = 2)::int4 AS w, (level = 3)::int4 AS e FROM log_records WHERE {}",
      conditions.conditions());
}

// The rollup keeps the application name as stored, compared exactly as the
// listing compares it; $`apps` holds the list.
std::string rollup_app_condition(std::size_t apps) {
  return fmt::format("(app = any(${0}) OR ${0} = '{{}}' OR ${0} IS NULL)", apps);
}

// Counting from log_records: $1 the width in seconds, the filter's
// parameters from $2.
std::string direct_count_sql(const FilterSql& conditions) { return count_by_bucket_sql(record_rows_sql(conditions)); }

// The oldest and newest matching effective times, the filter's parameters
// from $1. The effective-time index gives both at once.
std::string direct_extremes_sql(const FilterSql& conditions) {
  return fmt::format("SELECT min(COALESCE(log_t, create_t)), max(COALESCE(log_t, create_t)) FROM log_records WHERE {}",
                     conditions.conditions());
}

// The first and last rollup buckets of `width_s` seconds of the applications
// in $1 that may hold a record inside the bounds, from $2 on: the bucket
// holding `after` (its later records match), and `before`.
std::string rollup_extremes_sql(std::int64_t width_s, bool after, bool before) {
  std::string sql = fmt::format("SELECT min(bucket), max(bucket) FROM log_volume WHERE width_s = {} AND {}", width_s,
                                rollup_app_condition(1));
  std::size_t next = 2;
  if (after) fmt::format_to(std::back_inserter(sql), " AND bucket >= ${}", next++);
  if (before) fmt::format_to(std::back_inserter(sql), " AND bucket < ${}", next++);
  return sql;
}

std::optional<DateTime> as_time(Bound micros) {
  if (!micros) return std::nullopt;
  return DateTime::from_unix_micros(*micros);
}

// Counting from the rollup where whole buckets cover the range, and from the
// records at its edges: $1 the width in seconds, $2 the applications, then
// each part's parameters in turn. The edges' filters are kept here, as their
// conditions refer to them until the statement has run.
class RollupCount {
 public:
  RollupCount(const std::vector<RangePart>& parts, const LogFilter& filter) : parts_(parts) {
    edges_.reserve(parts.size());
    conditions_.reserve(parts.size());
    std::string rows;
    std::size_t next = 3;
    for (const RangePart& part : parts) {
      if (!rows.empty()) rows += " UNION ALL ";
      if (part.rollup_width_s == 0) {
        LogFilter edge;
        edge.min_time = as_time(part.from_micros);
        edge.max_time = as_time(part.to_micros);
        edge.apps = filter.apps;
        edges_.push_back(std::move(edge));
        conditions_.emplace_back(edges_.back(), TrigramFrequencies{}, true, next);
        next += conditions_.back().parameter_count();
        rows += record_rows_sql(conditions_.back());
        continue;
      }
      fmt::format_to(std::back_inserter(rows),
                     "SELECT bucket AS t, debug AS d, info AS i, warning AS w, error AS e FROM log_volume "
                     "WHERE width_s = {} AND {}",
                     part.rollup_width_s, rollup_app_condition(2));
      if (part.from_micros) fmt::format_to(std::back_inserter(rows), " AND bucket >= ${}", next++);
      if (part.to_micros) fmt::format_to(std::back_inserter(rows), " AND bucket < ${}", next++);
    }
    sql_ = count_by_bucket_sql(rows);
  }

  const std::string& sql() const { return sql_; }

  void write(ParamWriter& writer, std::int64_t width_s, const LogFilter& filter) const {
    writer.int8(width_s);
    writer.text_array(filter.apps);
    std::size_t edge = 0;
    for (const RangePart& part : parts_) {
      if (part.rollup_width_s == 0) {
        conditions_[edge++].write(writer);
        continue;
      }
      if (part.from_micros) writer.timestamptz(as_time(part.from_micros));
      if (part.to_micros) writer.timestamptz(as_time(part.to_micros));
    }
  }

 private:
  const std::vector<RangePart>& parts_;
  std::vector<LogFilter> edges_;
  std::vector<FilterSql> conditions_;
  std::string sql_;
};

// A column of a binary result that must have `type`.
Result<void, Error> expect_column(const PGresult* result, int column, TypeOid type) {
  if (PQnfields(result) <= column) return unknown_error(fmt::format("query returned no column {}", column + 1));
  if (PQftype(result, column) != type) {
    return unknown_error(fmt::format("column {} has type {}, expected {}", column + 1,
                                     type_name(PQftype(result, column)), type_name(type)));
  }
  if (PQfformat(result, column) != 1)
    return unknown_error(fmt::format("column {} is not in binary format", column + 1));
  return {};
}

std::string_view value_of(const PGresult* result, int row, int column) {
  return {PQgetvalue(result, row, column), static_cast<std::size_t>(PQgetlength(result, row, column))};
}

// The two timestamptz columns of the one row of an extremes statement; both
// NULL when nothing matched.
Result<std::optional<std::pair<std::int64_t, std::int64_t>>, Error> extremes_from_result(const PGresult* result) {
  for (int column : {0, 1}) {
    if (auto typed = expect_column(result, column, oid::timestamptz); !typed) return typed.error();
  }
  if (PQntuples(result) != 1)
    return unknown_error(fmt::format("query returned {} rows instead of one", PQntuples(result)));
  if (PQgetisnull(result, 0, 0) || PQgetisnull(result, 0, 1)) {
    return std::optional<std::pair<std::int64_t, std::int64_t>>{};
  }
  auto oldest = binary::read_timestamptz(value_of(result, 0, 0));
  if (!oldest) return undecodable_error(oldest.error());
  auto newest = binary::read_timestamptz(value_of(result, 0, 1));
  if (!newest) return undecodable_error(newest.error());
  return std::optional{std::pair{oldest->unix_micros(), newest->unix_micros()}};
}

Result<bool, Error> rollup_present_from_result(const PGresult* result) {
  if (auto typed = expect_column(result, 0, oid::int8); !typed) return typed.error();
  if (PQntuples(result) != 1 || PQgetisnull(result, 0, 0)) return unknown_error("the rollup check returned no answer");
  auto present = binary::read_int8(value_of(result, 0, 0));
  if (!present) return undecodable_error(present.error());
  return *present == 1;
}

}  // namespace

const char* const kRollupPresentSql =
    "SELECT CASE WHEN to_regclass('log_volume') IS NOT NULL AND "
    "(SELECT count(*) FROM pg_trigger WHERE tgrelid = to_regclass('log_records') "
    "AND tgname IN ('log_volume_insert', 'log_volume_delete') AND tgenabled <> 'D') = 2 "
    "THEN 1 ELSE 0 END::int8";

std::vector<RangePart> split_range(Bound after, Bound before, std::int64_t width_s) {
  std::vector<RangePart> parts;
  if (after && before && *before - *after <= 1) return parts;

  // The span of whole rollup buckets taken so far, [first, last); an absent
  // end is unbounded, as the range's is.
  struct Span {
    Bound first;
    Bound last;
  };
  std::optional<Span> covered;
  for (const std::int64_t rollup_width_s : kRollupWidths) {
    if (width_s % rollup_width_s != 0) continue;
    const std::int64_t width = rollup_width_s * kMicrosPerSecond;
    // The first bucket wholly after `after`, and the end of the last wholly before `before`.
    const Bound first = after ? Bound(floor_to(*after, width) + width) : std::nullopt;
    const Bound last = before ? Bound(floor_to(*before, width)) : std::nullopt;
    if (!covered) {
      if (first && last && *first >= *last) continue;  // no whole bucket of this width fits
      parts.push_back(RangePart{rollup_width_s, first, last});
      covered = Span{first, last};
      continue;
    }
    // A finer grid reaches at least as far toward each edge.
    if (first && *first < *covered->first) {
      parts.push_back(RangePart{rollup_width_s, first, covered->first});
      covered->first = first;
    }
    if (last && *last > *covered->last) {
      parts.push_back(RangePart{rollup_width_s, covered->last, last});
      covered->last = last;
    }
  }

  if (!covered) {
    parts.push_back(RangePart{0, after, before});
    return parts;
  }
  // Less than the finest width is left at each bounded edge.
  if (after && *covered->first - *after > 1) parts.push_back(RangePart{0, after, covered->first});
  if (before && *before > *covered->last) parts.push_back(RangePart{0, *covered->last - 1, before});
  return parts;
}

Result<std::vector<VolumeBucket>, Error> buckets_from_result(const PGresult* result) {
  if (auto typed = expect_column(result, 0, oid::timestamptz); !typed) return typed.error();
  for (int column = 1; column <= 4; ++column) {
    if (auto typed = expect_column(result, column, oid::int8); !typed) return typed.error();
  }
  const int rows = PQntuples(result);
  std::vector<VolumeBucket> buckets;
  buckets.reserve(static_cast<std::size_t>(rows));
  for (int row = 0; row < rows; ++row) {
    VolumeBucket bucket;
    for (int column = 0; column <= 4; ++column) {
      if (PQgetisnull(result, row, column))
        return unknown_error(fmt::format("unexpected NULL in column {}", column + 1));
    }
    auto start = binary::read_timestamptz(value_of(result, row, 0));
    if (!start) return undecodable_error(start.error());
    bucket.start = *start;
    for (int level = 0; level < 4; ++level) {
      auto count = binary::read_int8(value_of(result, row, level + 1));
      if (!count) return undecodable_error(count.error());
      bucket.counts[static_cast<std::size_t>(level)] = *count;
    }
    buckets.push_back(bucket);
  }
  return buckets;
}

namespace {

// What counting from the records needs to write the filter's conditions.
struct Counting {
  const LogFilter& filter;
  const TrigramFrequencies& trigrams;
  bool metadata_is_jsonb;
};

Bound micros_of(const std::optional<DateTime>& time) {
  if (!time) return std::nullopt;
  return time->unix_micros();
}

// The coarsest rollup width that divides the bucket width: each of its rows
// lies within one answer bucket.
std::int64_t coarsest_rollup_width(std::int64_t width_s) {
  for (const std::int64_t w : kRollupWidths) {
    if (width_s % w == 0) return w;
  }
  return kRollupWidths.back();
}

// The first and last rollup buckets that may hold a matching record.
net::awaitable<Result<PgResult, Error>> rollup_extremes(Connection& connection, const LogFilter& filter,
                                                        std::int64_t width_s) {
  const std::int64_t rollup_width_s = coarsest_rollup_width(width_s);
  const Bound after = micros_of(filter.min_time);
  std::vector<TypeOid> types{oid::varchar_array};
  if (after) types.push_back(oid::timestamptz);
  if (filter.max_time) types.push_back(oid::timestamptz);
  co_return co_await run_unnamed(connection,
                                 rollup_extremes_sql(rollup_width_s, after.has_value(), filter.max_time.has_value()),
                                 std::move(types), [&](ParamWriter& writer) {
                                   writer.text_array(filter.apps);
                                   if (after)
                                     writer.timestamptz(as_time(floor_to(*after, rollup_width_s * kMicrosPerSecond)));
                                   if (filter.max_time) writer.timestamptz(filter.max_time);
                                 });
}

// The oldest and newest matching effective times.
net::awaitable<Result<PgResult, Error>> records_extremes(Connection& connection, const Counting& counting) {
  const FilterSql conditions(counting.filter, counting.trigrams, counting.metadata_is_jsonb, 1);
  co_return co_await run_unnamed(connection, direct_extremes_sql(conditions), std::vector<TypeOid>{},
                                 [&](ParamWriter& writer) { conditions.write(writer); });
}

net::awaitable<Result<PgResult, Error>> rollup_count(Connection& connection, const LogFilter& filter,
                                                     std::int64_t width_s) {
  const auto parts = split_range(micros_of(filter.min_time), micros_of(filter.max_time), width_s);
  const RollupCount statement(parts, filter);
  std::vector<TypeOid> types{oid::int8, oid::varchar_array};
  co_return co_await run_unnamed(connection, statement.sql(), std::move(types),
                                 [&](ParamWriter& writer) { statement.write(writer, width_s, filter); });
}

net::awaitable<Result<PgResult, Error>> records_count(Connection& connection, const Counting& counting,
                                                      std::int64_t width_s) {
  const FilterSql conditions(counting.filter, counting.trigrams, counting.metadata_is_jsonb, 2);
  std::vector<TypeOid> types{oid::int8};
  co_return co_await run_unnamed(connection, direct_count_sql(conditions), std::move(types), [&](ParamWriter& writer) {
    writer.int8(width_s);
    conditions.write(writer);
  });
}

// (Chosen with if, not with ?: between two co_awaits: GCC 12 destroys the
// result of such an expression twice.)
net::awaitable<Result<PgResult, Error>> extremes(Connection& connection, const Counting& counting, std::int64_t width_s,
                                                 bool from_rollup) {
  if (from_rollup) co_return co_await rollup_extremes(connection, counting.filter, width_s);
  co_return co_await records_extremes(connection, counting);
}

net::awaitable<Result<PgResult, Error>> count(Connection& connection, const Counting& counting, std::int64_t width_s,
                                              bool from_rollup) {
  if (from_rollup) co_return co_await rollup_count(connection, counting.filter, width_s);
  co_return co_await records_count(connection, counting, width_s);
}

net::awaitable<Result<Volume, Error>> count_volume(Connection& connection, const Counting& counting,
                                                   std::int64_t width_s, std::int64_t max_buckets, bool from_rollup) {
  const LogFilter& filter = counting.filter;
  // The range the answer covers: from each bound given, else from the
  // matching extreme, so that an answer refused for its size costs no count.
  Bound first = filter.min_time ? Bound(filter.min_time->unix_micros() + 1) : std::nullopt;
  Bound last = filter.max_time ? Bound(filter.max_time->unix_micros() - 1) : std::nullopt;
  if (!first || !last) {
    auto found = co_await extremes(connection, counting, width_s, from_rollup);
    if (!found) co_return found.error();
    auto oldest_newest = extremes_from_result(found->get());
    if (!oldest_newest) co_return oldest_newest.error();
    if (!*oldest_newest) co_return Volume{};
    if (!first) first = (*oldest_newest)->first;
    if (!last) last = (*oldest_newest)->second;
  }

  Volume volume;
  volume.span = buckets_spanned(*first, *last, std::chrono::seconds(width_s));
  if (volume.span == 0 || volume.span > max_buckets) co_return volume;
  auto counted = co_await count(connection, counting, width_s, from_rollup);
  if (!counted) co_return counted.error();
  auto buckets = buckets_from_result(counted->get());
  if (!buckets) co_return buckets.error();
  volume.buckets = std::move(*buckets);
  co_return volume;
}

}  // namespace

net::awaitable<Result<Volume, Error>> PostgresAdapter::get_volume(const LogFilter& filter, std::chrono::seconds width,
                                                                  std::int64_t max_buckets) {
  const std::int64_t width_s = width.count();
  if (width_s <= 0) co_return unknown_error("the bucket width must be positive");
  if (auto ready = co_await prepare_listing(); !ready) co_return ready.error();

  // The rollup knows only times, applications and levels, by the minute.
  const bool rollup_fits = !filter.search_regex && filter.meta.empty() && width_s % kRollupWidths.back() == 0;
  if (rollup_fits && !volume_rollup_) {
    auto checked = co_await run_unnamed(*connection_, kRollupPresentSql, {}, [](ParamWriter&) {});
    if (!checked) co_return checked.error();
    auto present = rollup_present_from_result(checked->get());
    if (!present) co_return present.error();
    volume_rollup_ = *present;
  }
  const bool from_rollup = rollup_fits && *volume_rollup_;

  co_return co_await count_volume(*connection_, Counting{filter, trigrams_, metadata_is_jsonb()}, width_s, max_buckets,
                                  from_rollup);
}

}  // namespace varrow::db::postgres
