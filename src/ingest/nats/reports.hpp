#pragma once

#include "metrics/scopes.hpp"

namespace varrow::ingest::nats {

// What the NATS adapter reports through, handed down by its owner: its
// requests, and the connection's state and the JetStream consumer's numbers.
struct NatsReports {
  metrics::Scope<metrics::AdapterMetrics> requests;
  metrics::Scope<metrics::NatsMetrics> connection;
};

}  // namespace varrow::ingest::nats
