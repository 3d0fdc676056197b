#pragma once

// Retention: deletes the records whose effective time (log_t, or create_t
// where log_t is NULL) is older than a maximum age. Deleting in small batches,
// each its own short transaction on a connection borrowed for that batch
// alone, keeps storing and queries from waiting on it for long. The range
// condition on the effective time is served by the index
// log_records_effective_time_idx of sql/schema.sql.

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "db/error.hpp"
#include "db/pool.hpp"
#include "model/result.hpp"

namespace varrow::db::postgres {

class Connection;

inline constexpr std::int64_t kRetentionBatch = 1000;
inline constexpr std::chrono::seconds kRetentionPeriod{60};

// Deletes at most `batch` of the oldest records older than `max_age`; gives
// how many it deleted.
boost::asio::awaitable<Result<std::uint64_t, Error>> delete_expired_batch(Connection& connection,
                                                                         std::chrono::seconds max_age,
                                                                         std::int64_t batch);

// One pass: batches until one deletes fewer than `batch` records, each on a
// connection borrowed from `pool` for that batch. Gives the total deleted, or
// the failure that ended the pass (what was deleted before it stays deleted).
boost::asio::awaitable<Result<std::uint64_t, std::string>> retention_pass(db::Pool& pool,
                                                                          std::chrono::seconds max_age,
                                                                          std::int64_t batch = kRetentionBatch);

// A pass at once and then every kRetentionPeriod, for ever. One Info line per
// pass that deleted something, one Warn line per failed pass.
boost::asio::awaitable<void> run_retention(db::PoolHandle pool, std::chrono::seconds max_age);

}  // namespace varrow::db::postgres
