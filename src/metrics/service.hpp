#pragma once

// The service's own numbers, one process-wide set. The service's start-up
// hands each part the instruments it reports through (an ingestion adapter
// its scope, the store and the NATS client callbacks), so that only this
// layer and start-up know the layout. Nothing here does I/O, takes a lock on
// an update, or knows who reads it.

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "metrics/instruments.hpp"
#include "metrics/scopes.hpp"

namespace varrow::metrics {

// Counts of the connection pool, read when the numbers are exposed.
struct PoolCounts {
  std::size_t idle = 0;
  std::size_t in_use = 0;
};

struct ServiceMetrics {
  // Syslog messages that followed neither RFC, stored as raw text.
  Counter syslog_unparsed;

  // Storing. Every failed attempt counts once, by whether it was the data
  // (the request is dropped) or the connection (it is tried again).
  Counter records_stored;
  Counter store_failures_data;
  Counter store_failures_connection;
  Histogram batch_records{1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000};
  Histogram batch_seconds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  // Live monitoring: clients connected now, and clients the service ended
  // because they fell behind or their connection failed under a send.
  Gauge ws_clients;
  Counter ws_clients_dropped;

  // Ingestion over NATS.
  NatsMetrics nats;
  // Requests read again from a durable log whose row an earlier transaction
  // had committed, acknowledged without storing them twice.
  Counter duplicates_skipped;

  // Retention.
  Counter retention_deleted;

  // The listings' own server (`api.db`), when set: 1 while its last
  // connection attempt succeeded (0 before the first).
  Gauge query_db_reachable;
};

namespace detail {
// Constant-initialised: usable from any static initialiser, no guard on access.
extern constinit ServiceMetrics service_metrics;
}  // namespace detail

inline ServiceMetrics& service() noexcept { return detail::service_metrics; }

// The requests of one ingestion scope, exposed with the label adapter=`name`
// (an adapter, or a route of one that counts apart, such as "otlp"). Made on
// the first call for a name and kept for the life of the process, so the
// reference stays valid; the scopes are exposed in the order of their names.
// Called at start-up, not on a hot path: it takes a lock.
AdapterMetrics& ingest_scope(std::string_view name);

// Calls `visit(name, scope)` for every scope, in the order of the names.
void for_each_ingest_scope(const std::function<void(std::string_view, const AdapterMetrics&)>& visit);

// The request backlog (accepted, not yet stored), read when the numbers are exposed.
struct BacklogCounts {
  std::size_t requests = 0;
  std::size_t bytes = 0;
};

// The pool is read only when the numbers are exposed, so borrowing and
// returning connections count nothing. The source must be safe to call from
// any thread; nullptr removes it.
void set_pool_source(std::function<PoolCounts()> source);
PoolCounts pool_counts();
// The listings' own pool (`api.db`); nothing while there is none.
void set_query_pool_source(std::function<std::optional<PoolCounts>()> source);
std::optional<PoolCounts> query_pool_counts();
// The same for the request backlog.
void set_backlog_source(std::function<BacklogCounts()> source);
BacklogCounts backlog_counts();

}  // namespace varrow::metrics
