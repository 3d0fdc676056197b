#pragma once

// The service's own numbers, one process-wide set. Modules update their
// instruments directly (`metrics::service().http.accepted.inc()`); nothing
// here does I/O, takes a lock on an update, or knows who reads it.

#include <cstddef>
#include <functional>
#include <optional>

#include "metrics/instruments.hpp"

namespace varrow::metrics {

// What one ingestion adapter did with the requests it received: every
// received request is either accepted or rejected for one reason.
struct AdapterMetrics {
  Counter received;
  Counter accepted;
  Counter rejected_invalid;       // unreadable body or payload
  Counter rejected_backlog_full;  // refused while the request backlog is full
  Counter rejected_stopping;      // refused during the orderly stop
  Counter bytes;                  // bodies, payloads or messages as they arrived (compressed or not)
};

// Counts of the connection pool, read when the numbers are exposed.
struct PoolCounts {
  std::size_t idle = 0;
  std::size_t in_use = 0;
};

struct ServiceMetrics {
  AdapterMetrics http;
  AdapterMetrics nats;
  // Batches on the HTTP ingestion port: each line counts as a request.
  AdapterMetrics ndjson;
  // OTLP logs (POST /v1/logs): each log record counts as a request.
  AdapterMetrics otlp;
  // Syslog over TCP and UDP: each message counts as a request.
  AdapterMetrics syslog;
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

  // NATS: 1 while connected to a server; reconnections after a lost connection.
  Gauge nats_connected;
  Counter nats_reconnects;

  // Durable ingestion (JetStream): the consumer's messages not yet handed to
  // any instance, and those handed out more than once and not yet
  // acknowledged, as the server last told; the highest stream sequence whose
  // row this instance committed; requests read again whose row an earlier
  // transaction had committed, acknowledged without storing them twice.
  Gauge jetstream_pending;
  Gauge jetstream_redelivered;
  Gauge jetstream_stored_position;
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
