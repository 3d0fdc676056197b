#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/error.hpp"
#include "filter/log_filter.hpp"
#include "model/date_time.hpp"
#include "model/log_position.hpp"
#include "model/log_record.hpp"
#include "model/log_request.hpp"
#include "model/result.hpp"

namespace varrow::db {

// The store selects records by the service's one filter type.
using filter::LogFilter;

// The records of one time bucket, by level: debug, info, warning, error.
struct VolumeBucket {
  DateTime start;  // UTC, a whole multiple of the bucket width since the Unix epoch
  std::array<std::int64_t, 4> counts{};

  bool operator==(const VolumeBucket&) const = default;
};

// The matching records counted per time bucket.
struct Volume {
  // The buckets from the one of the oldest matching time (of min_time when
  // it is given) to the one of the newest (of max_time), empty ones included:
  // what an answer may hold. 0 when nothing matches. (Counted from the
  // rollup, a range open on one side may span the bucket of its bound though
  // none of that bucket's records match.)
  std::int64_t span = 0;
  // Oldest first; only buckets that hold a record.
  std::vector<VolumeBucket> buckets;
};

// The buckets of `width` (aligned on the Unix epoch) from the one holding the
// instant `first_micros` to the one holding `last_micros` (microseconds since
// the epoch); 0 when `last_micros` is earlier.
std::int64_t buckets_spanned(std::int64_t first_micros, std::int64_t last_micros, std::chrono::seconds width);

// The buckets of `width` that the open interval between two exclusive time
// bounds reaches, to the microsecond the store keeps.
std::int64_t buckets_between(const DateTime& after, const DateTime& before, std::chrono::seconds width);

// What storing a group came to.
struct StoredGroup {
  // One per request, in the order given: the record, or why the row could not
  // be read back (it is stored all the same); nothing for a request whose
  // position an earlier transaction already recorded (it was not stored again).
  std::vector<std::optional<Result<LogRecord, Error>>> rows;
  // Set when the connection failed while the COMMIT was on its way, so that
  // nobody knows whether the group is stored: the transaction's id, to ask
  // the server with transaction_status on another connection. The rows are
  // what the transaction would have stored.
  std::optional<std::int64_t> unconfirmed_transaction;
};

// How a transaction ended, as the server remembers it.
enum class TransactionStatus : std::uint8_t {
  Committed,
  Aborted,
  InProgress,  // its session has not ended yet
  Forgotten,   // too old for the server to tell
};

// What retention keeps of the stored records.
struct RetentionPolicy {
  // Records whose effective time is older than this expire; none without it.
  std::optional<std::chrono::seconds> max_age;
  // Expiry by whole UTC days: a day's partition goes once all of the day is
  // past the age.
  bool whole_days = false;
  // The days after today that a table partitioned by day has partitions for.
  std::uint64_t days_ahead = 0;
};

// What one upkeep of a table's partitions found and did. A step that fails
// does not stop the others.
struct PartitionUpkeep {
  // The server's clock when it told the table's layout.
  std::chrono::sys_seconds now;
  bool partitioned = false;
  std::vector<std::string> created;
  std::vector<std::string> dropped;
  // A partition the store did not make; it creates none while one exists.
  std::optional<std::string> foreign_partition;
  std::vector<std::string> failures;
};

// Which records one batch of retention deletes: those older than `max_age`
// by the server's clock, or, when `before` is set (a partitioned table,
// whose cut-off was worked out with its partitions), those before it.
struct Expiry {
  std::chrono::seconds max_age{0};
  std::optional<std::chrono::sys_seconds> before;
};

// The store. One borrower uses an instance at a time.
class DbPort {
 public:
  virtual ~DbPort() = default;

  // Stores the request and gives back the stored record.
  virtual boost::asio::awaitable<Result<LogRecord, Error>> store_log(const LogRequest& request) = 0;

  // One outcome per stored row, in the order of the requests: the record, or
  // why the row could not be read back (it is stored all the same).
  using StoredRows = std::vector<Result<LogRecord, Error>>;

  // Stores every request in one transaction, with ids rising in the order
  // given. Fails as a whole, and then stored nothing, when the transaction
  // fails. A store that cannot group rows takes one request at a time and
  // fails for more, so that its caller stores them one by one.
  virtual boost::asio::awaitable<Result<StoredRows, Error>> store_logs(std::span<const LogRequest> requests);

  // Stores `requests` in one transaction, like store_logs, and records in
  // the same transaction where in a durable log each one came from
  // (`positions`: one per request, or nothing for a request from no log, or
  // empty when none is from a log). A request whose position a committed
  // transaction has recorded before is not stored again. `settled` (at most
  // one per log) says that every position of its log up to it is settled for
  // good, so that what was recorded of them can be forgotten. A store that
  // records no positions refuses positions and stores the rest by store_logs.
  virtual boost::asio::awaitable<Result<StoredGroup, Error>> store_group(
      std::span<const LogRequest> requests, std::span<const std::optional<LogPosition>> positions,
      std::span<const LogPosition> settled);

  // How the transaction `id` (from StoredGroup::unconfirmed_transaction)
  // ended. Asked on another connection than the one that ran it.
  virtual boost::asio::awaitable<Result<TransactionStatus, Error>> transaction_status(std::int64_t id);

  // For a reader that follows the records in id order while several writers
  // store at once: ids are taken before their rows commit, so a lower id can
  // become visible after a higher one. Gives the highest id stored now (0 for
  // an empty store) once every transaction that could still commit an id
  // below it has ended, asking again every `pause` while one runs: on return
  // every id up to it is visible or never will be. Holds the borrowed
  // connection for as long as the slowest of those writers takes.
  virtual boost::asio::awaitable<Result<std::int64_t, Error>> settled_id(std::chrono::milliseconds pause);

  // The newest records that pass `filter`, newest first, at most 70.
  virtual boost::asio::awaitable<Result<std::vector<LogRecord>, Error>> get_logs(const LogFilter& filter) = 0;

  // The records with an id above `after_id` that pass `filter` (its
  // last_loaded_record is not looked at), oldest id first, at most `limit`.
  // The live feed replays these to a client that resumes.
  virtual boost::asio::awaitable<Result<std::vector<LogRecord>, Error>> get_logs_after(std::int64_t after_id,
                                                                                       const LogFilter& filter,
                                                                                       std::int64_t limit) = 0;

  // The records that pass `filter` (its last_loaded_record is not looked at)
  // counted per level in buckets of `width` by their effective time, the
  // buckets aligned on whole multiples of `width` since the Unix epoch. When
  // the matching records span more than `max_buckets` buckets, nothing is
  // counted: the result has the span and no buckets.
  virtual boost::asio::awaitable<Result<Volume, Error>> get_volume(const LogFilter& filter, std::chrono::seconds width,
                                                                   std::int64_t max_buckets) = 0;

  // The distinct application names, in the database's order.
  virtual boost::asio::awaitable<Result<std::vector<std::string>, Error>> get_apps() = 0;

  // Retention's upkeep. Reads whether the records' table is partitioned by
  // day and, when it is, creates and drops partitions as `policy` says;
  // fails only when the table's layout cannot be read. A store without
  // partitions refuses.
  virtual boost::asio::awaitable<Result<PartitionUpkeep, Error>> keep_partitions(const RetentionPolicy& policy);

  // Deletes at most `batch` of the oldest expired records, in a transaction
  // of its own; gives how many it deleted. A store that keeps records for
  // ever refuses.
  virtual boost::asio::awaitable<Result<std::uint64_t, Error>> delete_expired(const Expiry& expiry, std::int64_t batch);
};

}  // namespace varrow::db
