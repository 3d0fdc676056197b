/*
 * Keeps log_records within its age limit by alternating upkeep of the day partitions with batched
 * deletion. The loop at the end of the file starts a pass, which borrows a pooled connection,
 * reads the table's layout and the server's clock from the catalog, and lets a plan made from both
 * decide which days to create and drop. Every partition change runs in a transaction of its own
 * that locks the parent table first and then checks again whether the work is still needed.
 * Deletion follows on freshly borrowed connections until a batch comes back short. Problems travel
 * upward as Result values and end as text in the report, which the loop logs.
 */
#include "db/postgres/retention.hpp"

#include <charconv>
#include <string_view>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "db/postgres/binary.hpp"
#include "db/postgres/connection.hpp"
#include "db/postgres/param_writer.hpp"
#include "db/postgres/postgres_adapter.hpp"
#include "log/log.hpp"
#include "platform/net.hpp"

namespace varrow::db::postgres {
namespace {

constexpr std::string_view kTarget = "varrow::retention";

// The oldest first, so that an interrupted pass has removed the records that
// were furthest past their age.
constexpr const char* kDeleteSql =
    "DELETE FROM log_records WHERE id IN ("
    "SELECT id FROM log_records WHERE COALESCE(log_t, create_t) < now() - $1 * interval '1 second' "
    "ORDER BY COALESCE(log_t, create_t) LIMIT $2)";

// The condition on the outer DELETE too lets the executor prune the
// partitions that hold nothing older than the cut-off, so the ids are looked
// for in those that do (the default one, say) and not in every day's.
constexpr const char* kDeletePartitionedSql =
    "DELETE FROM log_records WHERE COALESCE(log_t, create_t) < to_timestamp($1) AND id IN ("
    "SELECT id FROM log_records WHERE COALESCE(log_t, create_t) < to_timestamp($1) "
    "ORDER BY COALESCE(log_t, create_t) LIMIT $2)";

// One row for the table, or one per partition. A bound is read back from its
// text (the catalog keeps no other form), which is unambiguous only at
// offset zero in ISO style: the statement runs with both set for its
// transaction.
constexpr const char* kLayoutSql = R"SQL(
SELECT floor(extract(epoch FROM now()))::int8,
       t.oid IS NOT NULL AND EXISTS (SELECT FROM pg_partitioned_table WHERE partrelid = t.oid),
       p.name, p.is_default, p.lower, p.upper, p.reachable
FROM (SELECT to_regclass('log_records')::oid AS oid) t
LEFT JOIN LATERAL (
  SELECT c.relname::text AS name,
         pg_get_expr(c.relpartbound, c.oid) = 'DEFAULT' AS is_default,
         CASE WHEN isfinite(b.lower) THEN floor(extract(epoch FROM b.lower))::int8 END AS lower,
         CASE WHEN isfinite(b.upper) THEN floor(extract(epoch FROM b.upper))::int8 END AS upper,
         coalesce(to_regclass(quote_ident(c.relname))::oid = c.oid, false) AS reachable
  FROM pg_inherits i
  JOIN pg_class c ON c.oid = i.inhrelid
  CROSS JOIN LATERAL (SELECT regexp_match(pg_get_expr(c.relpartbound, c.oid),
                             '^FOR VALUES FROM \(''([^'']+)''\) TO \(''([^'']+)''\)$') AS m) r
  CROSS JOIN LATERAL (SELECT r.m[1]::timestamptz AS lower, r.m[2]::timestamptz AS upper) b
  WHERE i.inhparent = t.oid
) p ON true
)SQL";

// Uses the largest unit that divides the age without remainder, so nothing is rounded: 172800
// gives "2d", 5400 is no whole number of hours and gives "90m", and 90 gives "90s".
std::string describe(std::chrono::seconds age) {
  const auto s = age.count();
  if (s % 86400 == 0) return fmt::format("{}d", s / 86400);
  if (s % 3600 == 0) return fmt::format("{}h", s / 3600);
  if (s % 60 == 0) return fmt::format("{}m", s / 60);
  return fmt::format("{}s", s);
}

Error layout_error(std::string message) { return Error{ErrorKind::StorageDataParsingError, std::move(message), false}; }

// The view points into memory owned by `result`, so it must not outlive it. SQL NULL becomes
// nullopt, which keeps it apart from an empty value.
std::optional<std::string_view> column(const PGresult* result, int row, int col) {
  if (PQgetisnull(result, row, col)) return std::nullopt;
  return std::string_view(PQgetvalue(result, row, col), static_cast<std::size_t>(PQgetlength(result, row, col)));
}

// Has three outcomes: an error when the bytes do not decode, an empty optional for NULL, and a
// number otherwise. Callers therefore test the Result first and the optional second.
Result<std::optional<std::int64_t>, Error> int8_column(const PGresult* result, int row, int col) {
  auto bytes = column(result, row, col);
  if (!bytes) return std::optional<std::int64_t>{};
  auto value = binary::read_int8(*bytes);
  if (!value) return layout_error(value.error());
  return std::optional<std::int64_t>(*value);
}

// Expects the binary form of a bool, a single byte that is zero for false. In text form "f" would
// be a non-zero byte and read as true. NULL counts as false.
bool bool_column(const PGresult* result, int row, int col) {
  auto bytes = column(result, row, col);
  return bytes && bytes->size() == 1 && (*bytes)[0] != 0;
}

// Turns the rows of kLayoutSql into a TableLayout. The time and the partitioned flag are the same
// on every row, so they are taken from row 0, while the remaining columns describe one partition
// per row.
Result<TableLayout, Error> layout_from_result(const PGresult* result) {
  // The LEFT JOIN yields a row even when log_records has no partitions or does not exist, so an
  // empty result is an error. The columns are read by position: a change to the select list must
  // be matched here and in the indexes below.
  if (PQntuples(result) < 1 || PQnfields(result) != 7) return layout_error("the catalog query gave no table row");
  TableLayout layout;
  auto now = int8_column(result, 0, 0);
  if (!now) return now.error();
  if (!*now) return layout_error("the server gave no time");
  layout.now = sys_seconds(std::chrono::seconds(**now));
  layout.partitioned = bool_column(result, 0, 1);
  for (int row = 0; row < PQntuples(result); ++row) {
    auto name = column(result, row, 2);
    if (!name) continue;  // the one row of a table without partitions
    PartitionInfo partition;
    partition.name = std::string(*name);
    partition.is_default = bool_column(result, row, 3);
    // A bound is NULL, and stays empty here, for the default partition, for an infinite bound, and
    // for bound text that the pattern in kLayoutSql does not match. Such a partition is still
    // listed.
    auto lower = int8_column(result, row, 4);
    if (!lower) return lower.error();
    auto upper = int8_column(result, row, 5);
    if (!upper) return upper.error();
    partition.from = *lower;
    partition.to = *upper;
    // False when the bare name, looked up through the search path, leads to no table or to another
    // one, as for a partition in a schema outside that path.
    partition.reachable_by_name = bool_column(result, row, 6);
    layout.partitions.push_back(std::move(partition));
  }
  return layout;
}

// Must run inside an open transaction: SET LOCAL has no effect beyond it, and the settings have to
// be in force when the catalog query turns the bounds into text and back.
net::awaitable<Result<TableLayout, Error>> read_layout_in_transaction(Connection& connection) {
  const std::vector<std::string> settings{"SET LOCAL TimeZone = 'UTC'", "SET LOCAL DateStyle = 'ISO'"};
  for (const auto& setting : settings) {
    if (auto done = co_await connection.run(setting); !done) co_return done.error();
  }
  std::vector<PrepareRequest> requests;
  requests.push_back(PrepareRequest{"", kLayoutSql, {}});
  auto prepared = co_await connection.prepare(std::move(requests));
  if (!prepared) co_return prepared.error();
  const Params none;
  auto result = co_await connection.execute(prepared->front(), none);
  if (!result) co_return result.error();
  // Names are copied into strings during the conversion, so the layout stays valid after the
  // result is released.
  co_return layout_from_result(result->get());
}

// Whether the table named $1 is a partition of log_records.
constexpr const char* kIsPartitionSql =
    "SELECT EXISTS (SELECT FROM pg_inherits WHERE inhrelid = to_regclass($1) "
    "AND inhparent = to_regclass('log_records'))";

// A name that matches no table makes to_regclass give NULL, so the answer is a plain false and not
// an SQL error, which would abort the caller's transaction.
net::awaitable<Result<bool, Error>> is_partition(Connection& connection, const std::string& name) {
  std::vector<PrepareRequest> requests;
  requests.push_back(PrepareRequest{"", kIsPartitionSql, {oid::text}});
  auto prepared = co_await connection.prepare(std::move(requests));
  if (!prepared) co_return prepared.error();
  // The writer is built from the parameter types of the prepared statement, so values have to be
  // written in the order of $1, $2 and so on.
  ParamWriter writer(prepared->front().param_types);
  writer.text(name);
  auto params = std::move(writer).finish();
  if (!params) co_return params.error();
  auto result = co_await connection.execute(prepared->front(), *params);
  if (!result) co_return result.error();
  if (PQntuples(result->get()) != 1) co_return layout_error("the partition check gave no row");
  co_return bool_column(result->get(), 0, 0);
}

// The caller must have opened a transaction, since both the timeout and the lock last until it
// ends. Gives false, with nothing changed, when the partition's presence is not what was asked
// for.
net::awaitable<Result<bool, Error>> change_partition_in_transaction(Connection& connection, sys_days day,
                                                                    bool run_if_present,
                                                                    const std::vector<std::string>& statements) {
  // The timeout has to be set before the LOCK it limits. A bare number is taken as milliseconds,
  // so 1000 is one second. It stays in force for the statements that follow, and ONLY leaves the
  // partitions themselves out of this lock.
  const std::vector<std::string> lock{fmt::format("SET LOCAL lock_timeout = {}", kLockWait.count()),
                                      "LOCK TABLE ONLY log_records IN ACCESS EXCLUSIVE MODE"};
  for (const auto& sql : lock) {
    if (auto done = co_await connection.run(sql); !done) co_return done.error();
  }
  // Asked after the lock is held: an answer from before it could be outdated by another instance
  // that held the lock in the meantime.
  auto present = co_await is_partition(connection, day_partition_name(day));
  if (!present) co_return present.error();
  // Creation passes false and dropping passes true. If the partition to be created is already
  // there, true differs from false and the statements are skipped.
  if (*present != run_if_present) co_return false;
  for (const auto& sql : statements) {
    if (auto done = co_await connection.run(sql); !done) co_return done.error();
  }
  co_return true;
}

// With log_records locked (waiting at most kLockWait, so that storing, which
// queues behind the lock, is never held up longer), runs `statements` if
// `day`'s partition is there as `run_if_present` asks, all in one
// transaction; a failure rolls it back, so the connection goes back to the
// pool outside any transaction. Several instances may do the same at once:
// the lock orders them, and the check lets the later ones find the work done.
// Gives whether the statements ran.
net::awaitable<Result<bool, Error>> change_partition(Connection& connection, sys_days day, bool run_if_present,
                                                     const std::vector<std::string>& statements) {
  if (auto begun = co_await connection.run("BEGIN"); !begun) co_return begun.error();
  auto changed = co_await change_partition_in_transaction(connection, day, run_if_present, statements);
  // Tests the Result and not the bool inside it. A false value, meaning there was nothing to do,
  // goes on to COMMIT, which also releases the lock.
  if (!changed) {
    (void)co_await connection.run("ROLLBACK");
    // Reports the failure that caused the rollback; the outcome of the ROLLBACK itself is
    // discarded so that it cannot hide the cause.
    co_return changed.error();
  }
  if (auto done = co_await connection.run("COMMIT"); !done) co_return done.error();
  co_return changed;
}

// Shared by both kinds of deletion. The statement decides what `first` means: an age in seconds
// for kDeleteSql, a cut-off in seconds since the epoch for kDeletePartitionedSql. `batch` becomes
// the LIMIT.
net::awaitable<Result<std::uint64_t, Error>> run_delete(Connection& connection, const char* sql, std::int64_t first,
                                                        std::int64_t batch) {
  std::vector<PrepareRequest> requests;
  requests.push_back(PrepareRequest{"", sql, {oid::int8, oid::int8}});
  auto prepared = co_await connection.prepare(std::move(requests));
  if (!prepared) co_return prepared.error();
  ParamWriter writer(prepared->front().param_types);
  writer.int8(first);
  writer.int8(batch);
  auto params = std::move(writer).finish();
  if (!params) co_return params.error();
  auto result = co_await connection.execute(prepared->front(), *params);
  if (!result) co_return result.error();
  // libpq gives the affected row count as decimal text, for example "1000". If there are no digits
  // to parse, `deleted` keeps its 0.
  const std::string_view tuples = PQcmdTuples(result->get());
  std::uint64_t deleted = 0;
  std::from_chars(tuples.data(), tuples.data() + tuples.size(), deleted);
  co_return deleted;
}

// Creates (or drops) each day's partition in turn; names those it changed in
// `changed`, each failure in `failures`, and goes on after one.
net::awaitable<void> change_days(Connection& connection, const std::vector<sys_days>& days, bool create,
                                 std::vector<std::string>& changed, std::vector<std::string>& failures) {
  for (sys_days day : days) {
    Result<bool, Error> done = false;
    if (create) {
      done = co_await create_day_partition(connection, day);
    } else {
      done = co_await drop_day_partition(connection, day);
    }
    // Both an error and a true value leave a trace. A false value, where the check under the lock
    // found the work already done, goes into neither list.
    if (!done) {
      failures.push_back(fmt::format("Could not {} partition {}: {}", create ? "create" : "drop",
                                     day_partition_name(day), done.error().display()));
    } else if (*done) {
      changed.push_back(day_partition_name(day));
    }
  }
}

// The fields are filled by position, so the order here must follow RetentionPolicy's declaration.
RetentionPolicy policy_of(const config::RetentionConfig& config) {
  return RetentionPolicy{config.max_age, config.partition_expiry == config::PartitionExpiry::WholeDays,
                         config.partitions_ahead};
}

}  // namespace

// The transaction confines the time zone and date style set for the query: they end with COMMIT or
// ROLLBACK, and the pooled connection goes back with its own settings.
net::awaitable<Result<TableLayout, Error>> read_table_layout(Connection& connection) {
  if (auto begun = co_await connection.run("BEGIN"); !begun) co_return begun.error();
  auto layout = co_await read_layout_in_transaction(connection);
  if (!layout) {
    (void)co_await connection.run("ROLLBACK");
    co_return layout.error();
  }
  if (auto done = co_await connection.run("COMMIT"); !done) co_return done.error();
  co_return layout;
}

// False asks for the statements to run when the partition is missing, so repeating the call for a
// day that exists changes nothing and gives false.
net::awaitable<Result<bool, Error>> create_day_partition(Connection& connection, sys_days day) {
  co_return co_await change_partition(connection, day, false, create_day_partition_sql(day));
}

// The opposite condition to creation: the drop runs when the partition is still attached to
// log_records, and a day already gone gives false.
net::awaitable<Result<bool, Error>> drop_day_partition(Connection& connection, sys_days day) {
  const std::vector<std::string> statements{drop_day_partition_sql(day)};
  co_return co_await change_partition(connection, day, true, statements);
}

// Passes an age and not an instant, so the statement measures it against the server's now() and
// the cut-off moves forward from one batch to the next.
net::awaitable<Result<std::uint64_t, Error>> delete_expired_batch(Connection& connection, std::chrono::seconds max_age,
                                                                  std::int64_t batch) {
  co_return co_await run_delete(connection, kDeleteSql, max_age.count(), batch);
}

// Passes a fixed instant as whole seconds since the epoch, so successive batches given the same
// `cutoff` agree on what has expired.
net::awaitable<Result<std::uint64_t, Error>> delete_expired_partitioned_batch(Connection& connection,
                                                                              sys_seconds cutoff, std::int64_t batch) {
  co_return co_await run_delete(connection, kDeletePartitionedSql, cutoff.time_since_epoch().count(), batch);
}

// An error means the layout could not be read. Failures on single days are collected in
// `upkeep.failures` and the call still succeeds, so a caller has to look at both.
net::awaitable<Result<PartitionUpkeep, Error>> PostgresAdapter::keep_partitions(const RetentionPolicy& policy) {
  auto layout = co_await read_table_layout(connection());
  if (!layout) co_return layout.error();
  PartitionUpkeep upkeep;
  // The server's time is handed on so that the later deletion can derive its cut-off from the same
  // moment as this plan.
  upkeep.now = layout->now;
  upkeep.partitioned = layout->partitioned;
  if (!layout->partitioned) co_return upkeep;

  // Stays empty when no maximum age is set, so the plan is made without a cut-off while partitions
  // for coming days are still planned.
  std::optional<sys_seconds> expire_before;
  if (policy.max_age) expire_before = expiry_cutoff(layout->now, *policy.max_age, policy.whole_days);
  const auto plan = plan_partitions(layout->partitions, layout->now, policy.days_ahead, expire_before);
  upkeep.foreign_partition = plan.foreign;
  co_await change_days(connection(), plan.create, true, upkeep.created, upkeep.failures);
  co_await change_days(connection(), plan.drop, false, upkeep.dropped, upkeep.failures);
  co_return upkeep;
}

// The presence of `before` selects the statement: set, it is the fixed cut-off for a partitioned
// table; empty, `max_age` applies to a plain one.
net::awaitable<Result<std::uint64_t, Error>> PostgresAdapter::delete_expired(const Expiry& expiry, std::int64_t batch) {
  if (expiry.before) co_return co_await delete_expired_partitioned_batch(connection(), *expiry.before, batch);
  co_return co_await delete_expired_batch(connection(), expiry.max_age, batch);
}

// `batch` must be greater than zero, because the deletion loop ends on a count below it. Failures
// are returned in the report, together with whatever was done before them.
net::awaitable<RetentionReport> retention_pass(db::Pool& pool, const config::RetentionConfig& config,
                                               std::int64_t batch, const DeletedReport& deleted_report) {
  RetentionReport report;
  const RetentionPolicy policy = policy_of(config);
  // Declared outside the block so that the outcome outlives the lease, whose scope ends with it.
  std::optional<PartitionUpkeep> upkeep;
  {
    auto lease = co_await pool.get();
    if (!lease) {
      report.failures.push_back("Could not get db client from pool");
      co_return report;
    }
    auto kept = co_await (*lease)->keep_partitions(policy);
    // Without a layout it is unknown which deletion applies, so the pass ends here and
    // `report.partitioned` stays empty.
    if (!kept) {
      report.failures.push_back(fmt::format("Could not read the layout of log_records: {}", kept.error().display()));
      co_return report;
    }
    upkeep = std::move(*kept);
  }  // the connection goes back before the deletion
  report.partitioned = upkeep->partitioned;
  report.created = std::move(upkeep->created);
  report.dropped = std::move(upkeep->dropped);
  report.foreign_partition = std::move(upkeep->foreign_partition);
  report.failures = std::move(upkeep->failures);
  // With no maximum age, the pass consists of the partition upkeep alone.
  if (!policy.max_age) co_return report;
  Expiry expiry{*policy.max_age, std::nullopt};
  // The partitions' cut-off, so that rows left in a partition that was not
  // dropped go by the same instant; a plain table goes by the server's clock
  // at each batch.
  if (upkeep->partitioned) expiry.before = expiry_cutoff(upkeep->now, *policy.max_age, policy.whole_days);
  for (;;) {
    auto lease = co_await pool.get();
    if (!lease) {
      report.failures.push_back("Could not get db client from pool");
      co_return report;
    }
    auto deleted = co_await (*lease)->delete_expired(expiry, batch);
    if (!deleted) {
      report.failures.push_back(deleted.error().display());
      co_return report;
    }
    report.deleted += *deleted;
    // The callback may be empty, and calling an empty std::function throws.
    if (deleted_report && *deleted > 0) deleted_report(*deleted);
    // A short batch means nothing expired was left. With a batch of 1000, 2500 expired rows take
    // three rounds (1000, 1000, 500); exactly 2000 also take three, the last deleting 0.
    if (*deleted < static_cast<std::uint64_t>(batch)) co_return report;
  }  // the connection goes back between batches
}

// The pool handle, configuration and callback are taken by value, so the coroutine's frame owns
// them across its suspensions and does not depend on the caller's objects.
net::awaitable<void> run_retention(db::PoolHandle pool, config::RetentionConfig config, DeletedReport deleted) {
  net::steady_timer timer(co_await net::this_coro::executor);
  // What the table looked like at the last pass that could tell: said once,
  // and again only when it changes (a table moved to partitions while the
  // service runs, say).
  bool partitioned = false;
  std::optional<std::string> foreign;
  for (;;) {
    const auto report = co_await retention_pass(*pool, config, kRetentionBatch, deleted);
    for (const auto& failure : report.failures) log::warn(kTarget, "Retention pass failed: {}", failure);
    // A pass that could not read the layout leaves the remembered state alone, so a brief failure
    // does not cause the same lines to be logged again afterwards.
    if (report.partitioned) {
      if (*report.partitioned && !partitioned && config.partitions_ahead > 0) {
        log::info(kTarget, "log_records is partitioned: keeping partitions for today and the next {} days",
                  config.partitions_ahead);
      }
      // Compares with the name remembered from before, so a different partition is announced anew.
      // If it disappears, `foreign` is emptied below and a later return is logged too.
      if (report.foreign_partition && report.foreign_partition != foreign && config.partitions_ahead > 0) {
        log::info(kTarget, "log_records has the partition {}, which the service did not make: it creates none",
                  *report.foreign_partition);
      }
      partitioned = *report.partitioned;
      foreign = report.foreign_partition;
    }
    if (!report.created.empty()) log::info(kTarget, "Created partitions {}", fmt::join(report.created, ", "));
    // The check on `max_age` guards the dereference in the call to describe.
    if (!report.dropped.empty() && config.max_age) {
      log::info(kTarget, "Retention: dropped partitions {} older than {}", fmt::join(report.dropped, ", "),
                describe(*config.max_age));
    }
    if (report.deleted > 0 && config.max_age) {
      log::info(kTarget, "Retention: deleted {} records older than {}", report.deleted, describe(*config.max_age));
    }
    // Set after the pass has finished, so passes never overlap and the period is a pause between
    // them: a pass of 10 seconds puts the starts 70 seconds apart.
    timer.expires_after(kRetentionPeriod);
    co_await timer.async_wait(net::use_awaitable);
  }
}

}  // namespace varrow::db::postgres
