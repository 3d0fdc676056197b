/*
 * Holds the process-wide state behind the metrics: the instrument set, the named ingestion scopes
 * and three replaceable callbacks that are asked for counts. Setters store a callback; the
 * matching readers call it on their own thread and return empty counts when none is set. Scopes
 * and callbacks have separate mutexes, so registering a scope does not wait for a running
 * callback.
 */
#include "metrics/service.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace varrow::metrics {
namespace {

// Guards the sources; taken on start-up and by a scrape, never on a hot path.
std::mutex source_mutex;
std::function<PoolCounts()> pool_source;
std::function<std::optional<PoolCounts>()> query_pool_source;
std::function<BacklogCounts()> backlog_source;

// Node-based, so that a scope never moves once handed out.
std::mutex scope_mutex;
std::map<std::string, AdapterMetrics, std::less<>> ingest_scopes;

}  // namespace

AdapterMetrics& ingest_scope(std::string_view name) {
  std::lock_guard lock(scope_mutex);
  auto found = ingest_scopes.find(name);
  if (found == ingest_scopes.end()) found = ingest_scopes.try_emplace(std::string(name)).first;
  return found->second;
}

void for_each_ingest_scope(const std::function<void(std::string_view, const AdapterMetrics&)>& visit) {
  // The lock is held while `visit` runs, so `visit` must not call ingest_scope: the mutex is not
  // recursive.
  std::lock_guard lock(scope_mutex);
  for (const auto& [name, scope] : ingest_scopes) visit(name, scope);
}

namespace detail {
constinit ServiceMetrics service_metrics;
}  // namespace detail

void set_pool_source(std::function<PoolCounts()> source) {
  std::lock_guard lock(source_mutex);
  pool_source = std::move(source);
}

PoolCounts pool_counts() {
  // The source runs under the lock. Once a setter has returned, the callback it replaced is no
  // longer running here; a source must not call these functions itself.
  std::lock_guard lock(source_mutex);
  return pool_source ? pool_source() : PoolCounts{};
}

void set_query_pool_source(std::function<std::optional<PoolCounts>()> source) {
  std::lock_guard lock(source_mutex);
  query_pool_source = std::move(source);
}

std::optional<PoolCounts> query_pool_counts() {
  std::lock_guard lock(source_mutex);
  return query_pool_source ? query_pool_source() : std::nullopt;
}

void set_backlog_source(std::function<BacklogCounts()> source) {
  std::lock_guard lock(source_mutex);
  backlog_source = std::move(source);
}

BacklogCounts backlog_counts() {
  std::lock_guard lock(source_mutex);
  return backlog_source ? backlog_source() : BacklogCounts{};
}

}  // namespace varrow::metrics
