#include "db/postgres/retention.hpp"

#include <charconv>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/postgres/connection.hpp"
#include "db/postgres/param_writer.hpp"
#include "db/postgres/postgres_adapter.hpp"
#include "log/log.hpp"
#include "metrics/service.hpp"

namespace net = boost::asio;

namespace varrow::db::postgres {
namespace {

constexpr std::string_view kTarget = "varrow::retention";

// The oldest first, so that an interrupted pass has removed the records that
// were furthest past their age.
constexpr const char* kDeleteSql =
    "DELETE FROM log_records WHERE id IN ("
    "SELECT id FROM log_records WHERE COALESCE(log_t, create_t) < now() - $1 * interval '1 second' "
    "ORDER BY COALESCE(log_t, create_t) LIMIT $2)";

std::string describe(std::chrono::seconds age) {
  const auto s = age.count();
  if (s % 86400 == 0) return fmt::format("{}d", s / 86400);
  if (s % 3600 == 0) return fmt::format("{}h", s / 3600);
  if (s % 60 == 0) return fmt::format("{}m", s / 60);
  return fmt::format("{}s", s);
}

}  // namespace

net::awaitable<Result<std::uint64_t, Error>> delete_expired_batch(Connection& connection,
                                                                 std::chrono::seconds max_age, std::int64_t batch) {
  std::vector<PrepareRequest> requests;
  requests.push_back(PrepareRequest{"", kDeleteSql, {oid::int8, oid::int8}});
  auto prepared = co_await connection.prepare(std::move(requests));
  if (!prepared) co_return prepared.error();
  ParamWriter writer(prepared->front().param_types);
  writer.int8(max_age.count());
  writer.int8(batch);
  auto params = std::move(writer).finish();
  if (!params) co_return params.error();
  auto result = co_await connection.execute(prepared->front(), *params);
  if (!result) co_return result.error();
  const std::string_view tuples = PQcmdTuples(result->get());
  std::uint64_t deleted = 0;
  std::from_chars(tuples.data(), tuples.data() + tuples.size(), deleted);
  co_return deleted;
}

net::awaitable<Result<std::uint64_t, std::string>> retention_pass(db::Pool& pool, std::chrono::seconds max_age,
                                                                  std::int64_t batch) {
  std::uint64_t total = 0;
  for (;;) {
    auto lease = co_await pool.get();
    if (!lease) co_return std::string("Could not get db client from pool");
    // The service's pool lends PostgreSQL stores only.
    auto* store = dynamic_cast<PostgresAdapter*>(lease->get());
    if (store == nullptr) co_return std::string("the pool lent no PostgreSQL connection");
    auto deleted = co_await delete_expired_batch(store->connection(), max_age, batch);
    if (!deleted) co_return deleted.error().display();
    total += *deleted;
    metrics::service().retention_deleted.inc(*deleted);
    if (*deleted < static_cast<std::uint64_t>(batch)) co_return total;
  }  // the connection goes back between batches
}

net::awaitable<void> run_retention(db::PoolHandle pool, std::chrono::seconds max_age) {
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    auto pass = co_await retention_pass(*pool, max_age);
    if (!pass) {
      log::warn(kTarget, "Retention pass failed: {}", pass.error());
    } else if (*pass > 0) {
      log::info(kTarget, "Retention: deleted {} records older than {}", *pass, describe(max_age));
    }
    timer.expires_after(kRetentionPeriod);
    co_await timer.async_wait(net::use_awaitable);
  }
}

}  // namespace varrow::db::postgres
