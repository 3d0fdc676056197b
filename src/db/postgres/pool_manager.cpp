/*
 * Connects the PostgreSQL adapter to the generic connection pool and builds the handles the
 * service borrows through. The pool's manager opens a connection, prepares an adapter on it and
 * turns down closed ones. Storage and queries are two views of one pool, each with its own cap and
 * statement timeout; listings either share the query view or get a separate pool.
 */
#include "db/postgres/pool_manager.hpp"

#include <utility>

#include "db/postgres/async_pool.hpp"
#include "db/postgres/connection.hpp"
#include "db/postgres/postgres_adapter.hpp"
#include "log/log.hpp"
#include "platform/net.hpp"

namespace varrow::db::postgres {

PostgresManager::PostgresManager(const config::DbConfig& config, net::any_io_executor executor,
                                 ReachabilityReport report)
    : config_(config), executor_(std::move(executor)), report_(std::move(report)) {}

net::awaitable<Result<std::unique_ptr<PostgresAdapter>, pool_manager::Error>> PostgresManager::create() const {
  auto connection = co_await Connection::connect(ConnectionSettings::from_config(config_), executor_);
  if (!connection) {
    log::warn(pool_manager::kLogTarget, "Connection error: {}", connection.error().display());
    if (report_) report_(false);
    co_return pool_manager::Error{};
  }
  // Reported before the statements are prepared: a failure there still means that the server was
  // reached, so it does not count as unreachable.
  if (report_) report_(true);
  // A connection whose statements cannot be prepared is as useless as none.
  auto adapter = co_await PostgresAdapter::create(std::move(*connection));
  if (!adapter) {
    log::warn(pool_manager::kLogTarget, "Connection error: {}", adapter.error().display());
    co_return pool_manager::Error{};
  }
  co_return std::move(*adapter);
}

Result<void, std::string> PostgresManager::recycle(PostgresAdapter& adapter) const {
  if (adapter.connection().is_closed()) {
    log::debug(pool_manager::kLogTarget, "Conn cannot be recycled: Connection closed");
    return std::string("Connection closed");
  }
  return {};
}

namespace {

std::function<PoolCounts()> counts_of(const std::shared_ptr<AsyncPool<PostgresManager>>& pool) {
  // The weak pointer keeps a stored callback from prolonging the pool's life; the lock holds the
  // pool only while its counts are read.
  return [weak = std::weak_ptr(pool)] {
    auto alive = weak.lock();
    if (!alive) return PoolCounts{};
    const auto counts = alive->counts();
    return PoolCounts{counts.idle, counts.taken};
  };
}

}  // namespace

ServicePools create_service_pools(const config::DbConfig& config, std::chrono::milliseconds query_timeout,
                                  std::size_t max_size, net::any_io_executor executor,
                                  const std::optional<config::DbConfig>& listing_config, PoolReports reports) {
  constexpr std::size_t kStorage = 0;
  constexpr std::size_t kQuery = 1;
  // With 10 connections queries may take 9. With a single one the cap stays 1, since 0 would leave
  // queries nothing to borrow.
  const std::size_t query_cap = max_size > 1 ? max_size - 1 : max_size;
  // The executor is copied here because the listing pool below may still need it. The caps are
  // indexed by kStorage and kQuery, so their order must match those constants.
  auto pool = std::make_shared<AsyncPool<PostgresManager>>(
      PostgresManager(config, executor, std::move(reports.primary_reachable)), max_size,
      std::vector<std::size_t>{max_size, query_cap});
  auto limit_queries = [query_timeout](PostgresAdapter& adapter) { adapter.set_statement_timeout(query_timeout); };
  // Both views set the timeout, as an adapter keeps the last limit it was given: without the
  // reset, storage could inherit a query's limit.
  ServicePools pools{
      pool->view(kStorage, [](PostgresAdapter& adapter) { adapter.set_statement_timeout({}); }),
      pool->view(kQuery, limit_queries),
      nullptr,
      counts_of(pool),
      {},
  };
  if (!listing_config) {
    pools.listing = pools.query;
    return pools;
  }
  auto listing = std::make_shared<AsyncPool<PostgresManager>>(
      PostgresManager(*listing_config, std::move(executor), std::move(reports.listing_reachable)), query_cap);
  pools.listing_counts = counts_of(listing);
  pools.listing = listing->view(0, limit_queries);
  return pools;
}

}  // namespace varrow::db::postgres
