#pragma once

// What the end-to-end tests share beside the service process: a configuration
// of their own for each service, waiting for it, and looking at its database.

#include <chrono>
#include <functional>

#include "config/config.hpp"
#include "service_process.hpp"
#include "support/pg_fixture.hpp"

namespace varrow::testing {

// One service of a test: the database `db`, every listener on 127.0.0.1 at a
// port of its own, and NATS on the test command's server under a subject
// prefix of its own.
config::Config loopback_config(const PgDatabase& db);

// The same with NATS at a port where nothing listens, for tests that need none.
config::Config loopback_config_without_nats(const PgDatabase& db);

// Waits for the "Ready" line, which follows the database's first answer and
// the binding of every listener.
void wait_ready(const ServiceProcess& service);

// Polls `condition` every 50 ms until it holds (true) or `limit` passes (false).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(15));

// The rows of log_records.
int stored_rows(const PgDatabase& db);

}  // namespace varrow::testing
