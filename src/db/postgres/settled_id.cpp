// How far the ids of log_records are settled, for a reader that follows them
// in id order while several writers store at once.
//
// Ids come from the table's sequence in the order they are taken, and a
// transaction takes its lock on log_records before it takes an id and keeps
// it until its rows are visible or gone. So, once the highest id is read, a
// transaction that may still commit an id below it is one that holds such a
// lock at that moment: when those have ended, every id up to it is visible
// or never will be. This relies on the sequence handing out one id at a time
// (no CACHE above 1, as sql/schema.sql makes it).

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/postgres/connection.hpp"
#include "db/postgres/postgres_adapter.hpp"
#include "db/postgres/row.hpp"
#include "platform/net.hpp"

namespace varrow::db::postgres {
namespace {

using Texts = std::vector<std::string>;

// RowExclusiveLock is the one INSERT takes (as do UPDATE and DELETE); it is
// taken before the statement runs, so before its ids are.
#define VARROW_WRITERS_SQL                                                           \
  "SELECT 'w' || virtualtransaction FROM pg_locks"                                   \
  " WHERE locktype = 'relation' AND mode = 'RowExclusiveLock' AND granted"           \
  " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())" \
  " AND relation = 'log_records'::regclass"                                          \
  " AND pid IS DISTINCT FROM pg_backend_pid()"

// The highest id and the writers in one statement: its snapshot is taken
// before pg_locks is read, so every writer that could still commit below
// that id is among the rows.
constexpr const char* kHighestAndWritersSql =
    "SELECT 'h' || coalesce(max(id), 0)::text FROM log_records UNION ALL " VARROW_WRITERS_SQL;
constexpr const char* kWritersSql = VARROW_WRITERS_SQL;

#undef VARROW_WRITERS_SQL

// One statement without parameters whose rows are one text column each.
net::awaitable<Result<Texts, Error>> texts_of(Connection& connection, const char* sql) {
  auto result = co_await run_unnamed(connection, sql, {}, [](ParamWriter&) {});
  if (!result) co_return result.error();
  co_return texts_from_result(result->get());
}

}  // namespace

net::awaitable<Result<std::int64_t, Error>> PostgresAdapter::settled_id(std::chrono::milliseconds pause) {
  if (wanted_timeout_ != applied_timeout_) {
    if (auto limited = co_await apply_statement_timeout(); !limited) co_return limited.error();
  }
  auto first = co_await texts_of(*connection_, kHighestAndWritersSql);
  if (!first) co_return first.error();

  std::optional<std::int64_t> highest;
  Texts waiting;
  for (const std::string& row : *first) {
    if (row.empty()) co_return undecodable_error("an empty row where a writer or the highest id was expected");
    if (row.front() == 'w') {
      waiting.push_back(row.substr(1));
      continue;
    }
    std::int64_t id = 0;
    const char* begin = row.data() + 1;
    const char* end = row.data() + row.size();
    if (row.front() != 'h' || highest || std::from_chars(begin, end, id).ptr != end || id < 0) {
      co_return undecodable_error("the highest id is not a number");
    }
    highest = id;
  }
  if (!highest) co_return undecodable_error("no highest id in the answer");

  std::sort(waiting.begin(), waiting.end());
  net::steady_timer timer(co_await net::this_coro::executor);
  while (!waiting.empty()) {
    timer.expires_after(pause);
    (void)co_await timer.async_wait(use_tuple);
    auto now = co_await texts_of(*connection_, kWritersSql);
    if (!now) co_return now.error();
    Texts current;
    current.reserve(now->size());
    for (std::string& row : *now) {
      if (!row.empty()) current.push_back(row.substr(1));
    }
    // Only the ones seen first count: a transaction that began since takes
    // its ids above the highest one read.
    std::sort(current.begin(), current.end());
    Texts still;
    std::set_intersection(waiting.begin(), waiting.end(), current.begin(), current.end(), std::back_inserter(still));
    waiting = std::move(still);
  }
  co_return *highest;
}

}  // namespace varrow::db::postgres
