/*
 * Asks PostgreSQL how far the stored ids are settled. Each question is a statement without
 * parameters that texts_of runs on the adapter's connection, giving back one text per row.
 * wait_for_writers builds on writing_transactions: it remembers who was writing at the start and
 * polls until none of them is left. A database error ends the call and is handed to the caller.
 */
#include "feed/shared/horizon.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/postgres/connection.hpp"
#include "db/postgres/postgres_adapter.hpp"
#include "db/postgres/row.hpp"

namespace varrow::feed::shared {
namespace {

namespace net = boost::asio;
using Texts = std::vector<std::string>;

// An empty table would give NULL; coalesce makes it 0. The cast is there because texts_of reads
// text columns.
constexpr const char* kHighestIdSql = "SELECT coalesce(max(id), 0)::text FROM log_records";

// RowExclusiveLock is the one INSERT takes (as do UPDATE and DELETE); it is
// taken before the statement runs, so before its ids are.
constexpr const char* kWritersSql =
    "SELECT virtualtransaction FROM pg_locks"
    " WHERE locktype = 'relation' AND mode = 'RowExclusiveLock' AND granted"
    " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"
    " AND relation = 'log_records'::regclass"
    " AND pid IS DISTINCT FROM pg_backend_pid()";

db::Error unusable_store() {
  return db::Error{db::ErrorKind::Unknown, "the live feed needs the PostgreSQL store", false};
}

// One statement without parameters whose rows are one text column each, on
// the connection's unnamed statement.
net::awaitable<Result<Texts, db::Error>> texts_of(db::DbPort& store, const char* sql) {
  // The statements here are PostgreSQL's own, so another kind of store is turned away before
  // anything is sent. The store is held by reference across the suspensions and must outlive the
  // call.
  auto* adapter = dynamic_cast<db::postgres::PostgresAdapter*>(&store);
  if (adapter == nullptr) co_return unusable_store();
  auto& connection = adapter->connection();
  std::vector<db::postgres::PrepareRequest> requests;
  requests.push_back(db::postgres::PrepareRequest{"", sql, {}});
  auto prepared = co_await connection.prepare(std::move(requests));
  if (!prepared) co_return prepared.error();
  db::postgres::Params none;
  auto result = co_await connection.execute(prepared->front(), none);
  if (!result) co_return result.error();
  co_return db::postgres::texts_from_result(result->get());
}

}  // namespace

net::awaitable<Result<std::int64_t, db::Error>> highest_stored_id(db::DbPort& store) {
  auto texts = co_await texts_of(store, kHighestIdSql);
  if (!texts) co_return texts.error();
  std::int64_t id = 0;
  // The size is tested first, as front must not be called on an empty result.
  if (texts->size() != 1 ||
      std::from_chars(texts->front().data(), texts->front().data() + texts->front().size(), id).ec != std::errc{}) {
    co_return db::Error{db::ErrorKind::StorageDataParsingError, "the highest id is not a number", false};
  }
  co_return id;
}

net::awaitable<Result<Texts, db::Error>> writing_transactions(db::DbPort& store) {
  co_return co_await texts_of(store, kWritersSql);
}

// Call it once the record in question is visible, so that the first look catches every transaction
// that may hold a lower id. There is no time limit: one long transaction keeps it waiting.
net::awaitable<Result<void, db::Error>> wait_for_writers(db::DbPort& store, std::chrono::milliseconds pause) {
  auto first = co_await writing_transactions(store);
  if (!first) co_return first.error();
  Texts waiting = std::move(*first);
  // set_intersection needs both sides sorted. Its result is sorted as well, so this list needs
  // sorting only once.
  std::sort(waiting.begin(), waiting.end());
  net::steady_timer timer(co_await net::this_coro::executor);
  while (!waiting.empty()) {
    timer.expires_after(pause);
    (void)co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    auto now = co_await writing_transactions(store);
    // A failed query says nothing about the writers still waited for, so it must not be taken as
    // their end.
    if (!now) co_return now.error();
    // Only the ones seen first count: a transaction that began since takes
    // its ids after the record that started this wait.
    std::sort(now->begin(), now->end());
    // The list can only shrink. If A and B were seen first and B and C now, B remains; once B is
    // gone the wait is over, even with C still writing.
    Texts still;
    std::set_intersection(waiting.begin(), waiting.end(), now->begin(), now->end(), std::back_inserter(still));
    waiting = std::move(still);
  }
  co_return Result<void, db::Error>();
}

}  // namespace varrow::feed::shared
