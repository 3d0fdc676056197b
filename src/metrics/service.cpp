#include "metrics/service.hpp"

#include <mutex>
#include <utility>

namespace varrow::metrics {
namespace {

// Guards `pool_source`; taken on start-up and by a scrape, never on a hot path.
std::mutex pool_mutex;
std::function<PoolCounts()> pool_source;

}  // namespace

namespace detail {
constinit ServiceMetrics service_metrics;
}  // namespace detail

void set_pool_source(std::function<PoolCounts()> source) {
  std::lock_guard lock(pool_mutex);
  pool_source = std::move(source);
}

PoolCounts pool_counts() {
  std::lock_guard lock(pool_mutex);
  return pool_source ? pool_source() : PoolCounts{};
}

}  // namespace varrow::metrics
