#pragma once

// Retention and the upkeep of a partitioned table.
//
// A pass reaches the store through its interface alone (DbPort's
// keep_partitions and delete_expired, borrowed from the pool like any other
// operation); the functions below on a Connection are what PostgresAdapter
// runs for them.
//
// Each pass first asks the catalog whether log_records is partitioned
// (pg_partitioned_table); nothing needs to say so, and the service never
// creates or alters a plain table.
//
// On a plain table a pass deletes the records whose effective time (log_t,
// or create_t where log_t is NULL) is older than the maximum age, in small
// batches, each its own short transaction on a connection borrowed for that
// batch alone, so storing and queries never wait on it for long. The range
// condition is served by the index log_records_effective_time_id_idx.
//
// On a table partitioned by day (sql/partitioned-schema.sql) a pass keeps a
// partition for today and the next days, drops the service's own partitions
// whose whole day lies before the cut-off, and deletes in batches as above
// what is left past it: rows in the default partition, in the partition that
// holds the cut-off (unless expiry goes by whole days), and in partitions the
// service did not make. Which partitions are its own: day_partitions.hpp.
// DDL waits at most kLockWait for its lock on log_records, so that storing,
// which queues behind it, is never held longer; a pass that cannot get it
// tries again next time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/retention.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/postgres/day_partitions.hpp"
#include "model/result.hpp"

namespace varrow::db::postgres {

class Connection;

inline constexpr std::int64_t kRetentionBatch = 1000;
inline constexpr std::chrono::seconds kRetentionPeriod{60};
inline constexpr std::chrono::milliseconds kLockWait{1000};

// What the catalog says of log_records, with the server's clock.
struct TableLayout {
  sys_seconds now;
  bool partitioned = false;
  std::vector<PartitionInfo> partitions;  // empty for a plain table
};

boost::asio::awaitable<Result<TableLayout, Error>> read_table_layout(Connection& connection);

// Creates `day`'s partition, moving into it the rows of that day from the
// default partition, in one transaction; or drops it. Each checks first,
// under the lock, that the partition is missing or there, and gives whether
// it acted: another instance may have done it since the catalog was read.
boost::asio::awaitable<Result<bool, Error>> create_day_partition(Connection& connection, sys_days day);
boost::asio::awaitable<Result<bool, Error>> drop_day_partition(Connection& connection, sys_days day);

// Deletes at most `batch` of the oldest records older than `max_age`; gives
// how many it deleted. For the plain table.
boost::asio::awaitable<Result<std::uint64_t, Error>> delete_expired_batch(Connection& connection,
                                                                          std::chrono::seconds max_age,
                                                                          std::int64_t batch);

// The same before `cutoff` on a partitioned table: the cut-off also prunes
// the partitions that hold nothing older, so only those that do are read.
boost::asio::awaitable<Result<std::uint64_t, Error>> delete_expired_partitioned_batch(Connection& connection,
                                                                                      sys_seconds cutoff,
                                                                                      std::int64_t batch);

// What one pass did. A step that fails does not stop the others: a
// partition that cannot be dropped leaves its rows to the deletion, and a
// failed creation leaves that day's records to the default partition.
struct RetentionReport {
  // Nothing when the catalog could not be read.
  std::optional<bool> partitioned;
  std::vector<std::string> created;
  std::vector<std::string> dropped;
  std::uint64_t deleted = 0;
  // A partition the service did not make; it creates none while one exists.
  std::optional<std::string> foreign_partition;
  std::vector<std::string> failures;
};

// Told how many records a batch deleted, when it deleted any.
using DeletedReport = std::function<void(std::uint64_t deleted)>;

// One pass through the store's interface: the partitions (when the table is
// partitioned), then batches of deletion (when a maximum age is set) until
// one deletes fewer than `batch` records, each batch on a connection
// borrowed from `pool` for it.
boost::asio::awaitable<RetentionReport> retention_pass(db::Pool& pool, const config::RetentionConfig& config,
                                                       std::int64_t batch = kRetentionBatch,
                                                       const DeletedReport& deleted = {});

// A pass at once and then every kRetentionPeriod, for ever. Info lines for
// what a pass created, dropped or deleted, one Warn line per failure.
boost::asio::awaitable<void> run_retention(db::PoolHandle pool, config::RetentionConfig config,
                                           DeletedReport deleted = {});

}  // namespace varrow::db::postgres
