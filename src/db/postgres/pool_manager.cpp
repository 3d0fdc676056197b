#include "db/postgres/pool_manager.hpp"

#include <utility>

#include "db/postgres/async_pool.hpp"
#include "db/postgres/connection.hpp"
#include "db/postgres/postgres_adapter.hpp"
#include "log/log.hpp"
#include "metrics/readiness.hpp"
#include "metrics/service.hpp"

namespace net = boost::asio;

namespace varrow::db::postgres {

namespace {

void report_to_readiness(bool reachable) { metrics::readiness().set_database_reachable(reachable); }

void report_listing_server(bool reachable) { metrics::service().query_db_reachable.set(reachable ? 1 : 0); }

}  // namespace

PostgresManager::PostgresManager(const config::DbConfig& config, net::any_io_executor executor,
                                 ReachabilityReport report)
    : config_(config), executor_(std::move(executor)), report_(report != nullptr ? report : report_to_readiness) {}

net::awaitable<Result<std::unique_ptr<PostgresAdapter>, pool_manager::Error>> PostgresManager::create() const {
  auto connection = co_await Connection::connect(ConnectionSettings::from_config(config_), executor_);
  if (!connection) {
    log::warn(pool_manager::kLogTarget, "Connection error: {}", connection.error().display());
    report_(false);
    co_return pool_manager::Error{};
  }
  report_(true);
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

// Read only when the numbers are exposed; the pool counts nothing itself.
void report_to_metrics(const std::shared_ptr<AsyncPool<PostgresManager>>& pool) {
  metrics::set_pool_source([weak = std::weak_ptr(pool)] {
    auto alive = weak.lock();
    if (!alive) return metrics::PoolCounts{};
    const auto counts = alive->counts();
    return metrics::PoolCounts{counts.idle, counts.taken};
  });
}

}  // namespace

db::PoolHandle create_pool(const config::DbConfig& config, std::size_t max_size, net::any_io_executor executor) {
  auto pool = std::make_shared<AsyncPool<PostgresManager>>(PostgresManager(config, std::move(executor)), max_size);
  report_to_metrics(pool);
  return pool;
}

ServicePools create_service_pools(const config::DbConfig& config, std::chrono::milliseconds query_timeout,
                                  std::size_t max_size, net::any_io_executor executor,
                                  const std::optional<config::DbConfig>& listing_config) {
  constexpr std::size_t kStorage = 0;
  constexpr std::size_t kQuery = 1;
  const std::size_t query_cap = max_size > 1 ? max_size - 1 : max_size;
  auto pool = std::make_shared<AsyncPool<PostgresManager>>(PostgresManager(config, executor), max_size,
                                                           std::vector<std::size_t>{max_size, query_cap});
  // The service's pool is the one the metrics show, shares and all.
  report_to_metrics(pool);
  auto limit_queries = [query_timeout](PostgresAdapter& adapter) { adapter.set_statement_timeout(query_timeout); };
  ServicePools pools{
      pool->view(kStorage, [](PostgresAdapter& adapter) { adapter.set_statement_timeout({}); }),
      pool->view(kQuery, limit_queries),
      nullptr,
  };
  if (!listing_config) {
    pools.listing = pools.query;
    return pools;
  }
  auto listing = std::make_shared<AsyncPool<PostgresManager>>(
      PostgresManager(*listing_config, std::move(executor), report_listing_server), query_cap);
  metrics::set_query_pool_source([weak = std::weak_ptr(listing)]() -> std::optional<metrics::PoolCounts> {
    auto alive = weak.lock();
    if (!alive) return std::nullopt;
    const auto counts = alive->counts();
    return metrics::PoolCounts{counts.idle, counts.taken};
  });
  pools.listing = listing->view(0, limit_queries);
  return pools;
}

}  // namespace varrow::db::postgres
