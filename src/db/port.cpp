#include "db/port.hpp"

namespace varrow::db {
namespace {

// Division rounding toward the past, so that instants before the epoch fall
// into the bucket that starts before them.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

std::int64_t buckets_spanned(std::int64_t first_micros, std::int64_t last_micros, std::chrono::seconds width) {
  if (last_micros < first_micros || width.count() <= 0) return 0;
  const std::int64_t width_micros = width.count() * 1'000'000;
  return floor_div(last_micros, width_micros) - floor_div(first_micros, width_micros) + 1;
}

std::int64_t buckets_between(const DateTime& after, const DateTime& before, std::chrono::seconds width) {
  return buckets_spanned(after.unix_micros() + 1, before.unix_micros() - 1, width);
}

boost::asio::awaitable<Result<DbPort::StoredRows, Error>> DbPort::store_logs(std::span<const LogRequest> requests) {
  if (requests.size() != 1) co_return Error{ErrorKind::Unknown, "this store stores one request at a time"};
  auto stored = co_await store_log(requests.front());
  // The one-row store cannot tell a row it could not read back from one it
  // did not store; either way the request is given up, as it always was.
  if (!stored) co_return stored.error();
  StoredRows rows;
  rows.push_back(std::move(*stored));
  co_return rows;
}

boost::asio::awaitable<Result<StoredGroup, Error>> DbPort::store_group(
    std::span<const LogRequest> requests, std::span<const std::optional<LogPosition>> positions,
    std::span<const LogPosition> settled) {
  for (const auto& position : positions) {
    if (position) co_return Error{ErrorKind::Unknown, "this store records no positions in a log"};
  }
  (void)settled;
  auto stored = co_await store_logs(requests);
  if (!stored) co_return stored.error();
  StoredGroup group;
  group.rows.reserve(stored->size());
  for (auto& row : *stored) group.rows.emplace_back(std::move(row));
  co_return group;
}

boost::asio::awaitable<Result<TransactionStatus, Error>> DbPort::transaction_status(std::int64_t) {
  co_return Error{ErrorKind::Unknown, "this store cannot tell how a transaction ended"};
}

boost::asio::awaitable<Result<std::int64_t, Error>> DbPort::settled_id(std::chrono::milliseconds) {
  co_return Error{ErrorKind::Unknown, "this store cannot tell which ids are settled"};
}

boost::asio::awaitable<Result<PartitionUpkeep, Error>> DbPort::keep_partitions(const RetentionPolicy&) {
  co_return Error{ErrorKind::Unknown, "this store keeps no partitions"};
}

boost::asio::awaitable<Result<std::uint64_t, Error>> DbPort::delete_expired(const Expiry&, std::int64_t) {
  co_return Error{ErrorKind::Unknown, "this store deletes no records"};
}

}  // namespace varrow::db
