#pragma once

#include <chrono>
#include <cstddef>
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
  // Told whether each connection attempt reached the server.
  using ReachabilityReport = void (*)(bool reachable);

  // By default the attempts feed the service's readiness ("database
  // unreachable"): the primary is what storing needs.
  PostgresManager(const config::DbConfig& config, boost::asio::any_io_executor executor,
                  ReachabilityReport report = nullptr);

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

// The service's pool of PostgresAdapters over `config`; opens nothing until
// the first get. Connections are opened through `executor`; afterwards each
// operation is driven by the executor of the task that borrowed the adapter.
db::PoolHandle create_pool(const config::DbConfig& config, std::size_t max_size,
                           boost::asio::any_io_executor executor);

// One pool of `max_size` connections seen through two handles. Storage may
// take every connection; the query API at most all but one, so storing never
// waits behind slow queries, and its statements run under the server-side
// limit `query_timeout` (zero: none). Storage's statements run without one.
//
// With `listing_config` (the `api.db` section, typically a streaming
// replica) the listings run on a pool of its own over that server, of
// `max_size - 1` connections under the same limit; it never touches the
// primary's readiness (storing goes on without it) and shows in the metrics
// as the query database. Otherwise `listing` is `query`.
struct ServicePools {
  db::PoolHandle storage;
  // The primary, for reads that must see every commit (the live feed's replay).
  db::PoolHandle query;
  // GET /logs and GET /apps.
  db::PoolHandle listing;
};
ServicePools create_service_pools(const config::DbConfig& config, std::chrono::milliseconds query_timeout,
                                  std::size_t max_size, boost::asio::any_io_executor executor,
                                  const std::optional<config::DbConfig>& listing_config = std::nullopt);

}  // namespace varrow::db::postgres
