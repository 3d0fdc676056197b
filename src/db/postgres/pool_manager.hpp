#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/db.hpp"
#include "db/pool.hpp"
#include "model/result.hpp"

namespace varrow::db::postgres {

class PostgresAdapter;

namespace pool_manager {

// The pool manager's own log target, fixed whatever the module layout.
inline constexpr std::string_view kLogTarget = "varrow.pool_manager";

// The manager's failure; its cause is logged where it happens, not kept.
struct Error {
  std::string debug() const { return "Fail"; }
};

}  // namespace pool_manager

// Opens connections and makes adapters of them for the pool, and vets an idle
// adapter before it is lent again.
class PostgresManager {
 public:
  using Object = PostgresAdapter;
  // Told whether each connection attempt reached the server; it must be safe
  // to call from any thread.
  using ReachabilityReport = std::function<void(bool reachable)>;

  // Without a report nobody hears of the attempts.
  PostgresManager(const config::DbConfig& config, boost::asio::any_io_executor executor,
                  ReachabilityReport report = {});

  // A new connection with both statements prepared. Any failure (connection
  // refused, authentication, a statement that cannot be prepared) is logged
  // at Warn as "Connection error: <text>" and returned as Error.
  boost::asio::awaitable<Result<std::unique_ptr<PostgresAdapter>, pool_manager::Error>> create() const;

  // Rejects an adapter whose connection is closed ("Connection closed"),
  // without a round trip to the server.
  Result<void, std::string> recycle(PostgresAdapter& adapter) const;

 private:
  config::DbConfig config_;
  boost::asio::any_io_executor executor_;
  ReachabilityReport report_;
};

// What the service's pools report, handed down by the service's start-up.
// An empty callback: nobody hears.
struct PoolReports {
  // Whether each attempt to reach the primary succeeded: storing needs it.
  PostgresManager::ReachabilityReport primary_reachable;
  // The same for the listings' own server (`api.db`), when there is one;
  // storing goes on without it.
  PostgresManager::ReachabilityReport listing_reachable;
};

// Connections of a pool, by state.
struct PoolCounts {
  std::size_t idle = 0;
  std::size_t in_use = 0;
};

// One pool of `max_size` connections seen through two handles. Storage may
// take every connection; the query API at most all but one, so storing never
// waits behind slow queries, and its statements run under the server-side
// limit `query_timeout` (zero: none). Storage's statements run without one.
// Opens nothing until the first get. Connections are opened through
// `executor`; afterwards each operation is driven by the executor of the task
// that borrowed the adapter.
//
// With `listing_config` (the `api.db` section, typically a streaming
// replica) the listings run on a pool of its own over that server, of
// `max_size - 1` connections under the same limit. Otherwise `listing` is
// `query`.
struct ServicePools {
  db::PoolHandle storage;
  // The primary, for reads that must see every commit (the live feed's replay).
  db::PoolHandle query;
  // GET /logs and GET /apps.
  db::PoolHandle listing;
  // The counts of the primary's pool and of the listings' own (empty without
  // one), read when the numbers are exposed: no borrowing counts anything.
  // Safe from any thread; zero once the pool is gone.
  std::function<PoolCounts()> counts;
  std::function<PoolCounts()> listing_counts;
};
ServicePools create_service_pools(const config::DbConfig& config, std::chrono::milliseconds query_timeout,
                                  std::size_t max_size, boost::asio::any_io_executor executor,
                                  const std::optional<config::DbConfig>& listing_config = std::nullopt,
                                  PoolReports reports = {});

}  // namespace varrow::db::postgres
