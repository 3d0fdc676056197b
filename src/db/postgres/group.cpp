// A group's transaction: the rows, the positions in a durable log they came
// from, and the transaction's id, so that neither a crash between committing
// and acknowledging nor a commit whose answer was lost stores a row twice.
//
// The positions table (ingest_positions in sql/schema.sql) holds, per log,
// one row (first_seq = last_seq = the sequence) for each message whose request
// a committed transaction stored, and one floor row (first_seq 0, last_seq the
// floor) below which every message is settled for good.
//
// Why single positions and not one "position reached" per log: several
// instances read one durable consumer, and the server hands each of them its
// own messages, interleaved (instance A stores 1-100 and 201-300 while B
// stores 101-200), acknowledged in whatever order their commits end, and a
// message one instance took but did not acknowledge in time (it crashed, or
// its database stalled) is handed to another one later. A high-water mark
// would call A's unstored gap 101-200 stored as soon as A passed 300, or, kept
// per instance, would not know about the message B stored before it crashed
// and A now gets again. So the store records exactly which sequences it
// stored:
//
// - Claiming a sequence is an insert into the table's primary key within the
//   group's transaction, and a request is stored only if its claim went in.
//   Two instances that hold the same message at once (a redelivery while the
//   first still stores it) meet at the key: the second insert waits for the
//   first transaction and then either finds the key taken (the message is a
//   duplicate: acknowledged, not stored) or, when the first rolled back,
//   takes it. Exactly one transaction stores the row, whichever order the
//   commits, acknowledgements and redeliveries come in.
// - A gap (a sequence another instance holds, or one deleted from the stream)
//   is simply not claimed, so it is never taken for stored.
// - To keep the table small, the floor follows the consumer's acknowledgement
//   floor, which the server computes from acknowledgements alone: every
//   message at or below it was acknowledged, and the service acknowledges a
//   message only after the transaction holding its row committed (or after
//   giving it up for its data). Claims at or below the floor are then
//   forgotten; a message at or below the floor (delivered again by a consumer
//   made anew) counts as stored. So the table holds about the messages in
//   flight, whatever the stream's length.
// - The log's key names the stream's incarnation (its creation time), so a
//   stream deleted and made again, which numbers from 1 anew, starts afresh.

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "db/postgres/connection.hpp"
#include "db/postgres/param_writer.hpp"
#include "db/postgres/postgres_adapter.hpp"
#include "db/postgres/row.hpp"
#include "platform/net.hpp"

namespace varrow::db::postgres {
namespace {

constexpr const char* kTransactionIdName = "varrow_transaction_id";
constexpr const char* kTransactionIdSql = "SELECT pg_current_xact_id()::text";

// The sequences that nobody claimed before, out of a comma-separated list in
// ascending order (one lock order for every instance, so two claims never
// wait for each other in a cycle).
constexpr const char* kClaimName = "varrow_claim_positions";
constexpr const char* kClaimSql =
    "INSERT INTO ingest_positions (log, first_seq, last_seq) "
    "SELECT $1::text, s, s FROM unnest(string_to_array($2::text, ',')::int8[]) AS s "
    "WHERE s > COALESCE((SELECT last_seq FROM ingest_positions WHERE log = $1::text AND first_seq = 0), 0) "
    "ORDER BY s "
    "ON CONFLICT (log, first_seq) DO NOTHING RETURNING first_seq::text";

// Raises the floor and forgets the claims it covers.
constexpr const char* kSettleName = "varrow_settle_positions";
constexpr const char* kSettleSql =
    "WITH floor AS (INSERT INTO ingest_positions (log, first_seq, last_seq) VALUES ($1::text, 0, $2::int8) "
    "ON CONFLICT (log, first_seq) DO UPDATE SET last_seq = GREATEST(ingest_positions.last_seq, EXCLUDED.last_seq)) "
    "DELETE FROM ingest_positions WHERE log = $1::text AND first_seq > 0 AND last_seq <= $2::int8";

constexpr const char* kStatusSql = "SELECT COALESCE(pg_xact_status($1::text::xid8), 'forgotten')";

Result<std::int64_t, Error> parse_int8(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return unknown_error(fmt::format("the server sent \"{}\" for a number", text));
  }
  return value;
}

}  // namespace

net::awaitable<Result<void, Error>> PostgresAdapter::prepare_group_statements(bool with_positions) {
  std::vector<PrepareRequest> requests;
  if (!transaction_id_) requests.push_back(PrepareRequest{kTransactionIdName, kTransactionIdSql, {}});
  if (with_positions && !claim_positions_) {
    requests.push_back(PrepareRequest{kClaimName, kClaimSql, {}});
    requests.push_back(PrepareRequest{kSettleName, kSettleSql, {}});
  }
  if (requests.empty()) co_return Result<void, Error>{};
  auto prepared = co_await connection_->prepare(std::move(requests));
  if (!prepared) co_return prepared.error();
  for (auto& statement : *prepared) {
    if (statement.name == kTransactionIdName) {
      transaction_id_ = std::move(statement);
    } else if (statement.name == kClaimName) {
      claim_positions_ = std::move(statement);
    } else {
      settle_positions_ = std::move(statement);
    }
  }
  co_return Result<void, Error>{};
}

net::awaitable<Result<std::int64_t, Error>> PostgresAdapter::store_in_transaction(
    std::span<const LogRequest> requests, std::span<const std::optional<LogPosition>> positions,
    std::span<const LogPosition> settled, StoredGroup& group) {
  // Which requests to store: all but those whose position is claimed already
  // (or twice in this group: a message handed out again before its first
  // delivery was stored).
  std::vector<bool> fresh(requests.size(), true);
  if (!positions.empty()) {
    std::map<std::string_view, std::vector<std::pair<std::int64_t, std::size_t>>> by_log;
    for (std::size_t i = 0; i < positions.size() && i < requests.size(); ++i) {
      if (positions[i] && positions[i]->log) by_log[*positions[i]->log].emplace_back(positions[i]->sequence, i);
    }
    for (auto& [log, entries] : by_log) {
      std::sort(entries.begin(), entries.end());
      std::string list;
      for (std::size_t k = 0; k < entries.size(); ++k) {
        if (k > 0 && entries[k].first == entries[k - 1].first) continue;
        if (!list.empty()) list += ',';
        list += std::to_string(entries[k].first);
      }
      const std::string log_key(log);
      ParamWriter writer(claim_positions_->param_types);
      writer.text(log_key);
      writer.text(list);
      auto params = std::move(writer).finish();
      if (!params) co_return params.error();
      auto claimed = co_await connection_->execute(*claim_positions_, *params);
      if (!claimed) co_return claimed.error();
      auto texts = texts_from_result(claimed->get());
      if (!texts) co_return texts.error();
      std::set<std::int64_t> taken;
      for (const auto& text : *texts) {
        auto sequence = parse_int8(text);
        if (!sequence) co_return sequence.error();
        taken.insert(*sequence);
      }
      for (const auto& [sequence, index] : entries) {
        // The first request of a sequence takes the claim; any other is a copy.
        fresh[index] = taken.erase(sequence) > 0;
      }
    }
  }
  for (const LogPosition& floor : settled) {
    if (!floor.log) continue;
    ParamWriter writer(settle_positions_->param_types);
    writer.text(*floor.log);
    writer.int8(floor.sequence);
    auto params = std::move(writer).finish();
    if (!params) co_return params.error();
    auto done = co_await connection_->execute(*settle_positions_, *params);
    if (!done) co_return done.error();
  }

  std::vector<LogRequest> storing;
  std::vector<std::size_t> indexes;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (fresh[i]) indexes.push_back(i);
  }
  group.rows.assign(requests.size(), std::nullopt);
  if (indexes.size() == 1) {
    auto params = row_params_of(insert_.param_types, requests[indexes.front()]);
    if (!params) co_return params.error();
    auto result = co_await connection_->execute(insert_, *params);
    if (!result) co_return result.error();
    group.rows[indexes.front()] =
        inserted_record_from_result(result->get(), requests[indexes.front()], insert_.param_types[3]);
  } else if (!indexes.empty()) {
    std::span<const LogRequest> stored = requests;
    if (indexes.size() != requests.size()) {
      storing.reserve(indexes.size());
      for (std::size_t i : indexes) storing.push_back(requests[i]);
      stored = storing;
    }
    auto params = column_arrays_of(stored);
    if (!params) co_return params.error();
    auto result = co_await connection_->execute(insert_many_, *params);
    if (!result) co_return result.error();
    // The arrays are jsonb, whatever the column's JSON type.
    auto rows = inserted_rows_from_result(result->get(), stored, oid::jsonb);
    for (std::size_t k = 0; k < indexes.size(); ++k) group.rows[indexes[k]] = std::move(rows[k]);
  }

  Params none;
  auto id = co_await connection_->execute(*transaction_id_, none);
  if (!id) co_return id.error();
  auto texts = texts_from_result(id->get());
  if (!texts) co_return texts.error();
  if (texts->size() != 1) co_return unknown_error("the transaction's id came back without a value");
  co_return parse_int8(texts->front());
}

net::awaitable<Result<StoredGroup, Error>> PostgresAdapter::store_group(
    std::span<const LogRequest> requests, std::span<const std::optional<LogPosition>> positions,
    std::span<const LogPosition> settled) {
  if (wanted_timeout_ != applied_timeout_) {
    if (auto limited = co_await apply_statement_timeout(); !limited) co_return limited.error();
  }
  const bool with_positions =
      !settled.empty() || std::any_of(positions.begin(), positions.end(), [](const auto& p) { return p.has_value(); });
  if (auto ready = co_await prepare_group_statements(with_positions); !ready) co_return ready.error();
  // A transaction left open by a failure on the way out (its ROLLBACK
  // failed) would swallow the BEGIN with a mere warning and fail every
  // statement after it.
  if (connection_->in_transaction()) {
    if (auto ended = co_await connection_->run("ROLLBACK"); !ended) co_return ended.error();
  }
  if (auto begun = co_await connection_->run("BEGIN"); !begun) co_return begun.error();

  StoredGroup group;
  auto id = co_await store_in_transaction(requests, with_positions ? positions : decltype(positions){}, settled, group);
  if (!id) {
    // A statement failed inside the transaction: end it, so the connection
    // goes back to the pool as it came. A lost connection ends it by itself.
    if (!id.error().connection_failure) (void)co_await connection_->run("ROLLBACK");
    co_return id.error();
  }
  // The id is known before the COMMIT leaves: if no answer comes back, the
  // server can still say whether it committed.
  auto committed = co_await connection_->run("COMMIT");
  if (!committed) {
    if (!committed.error().connection_failure) co_return committed.error();
    group.unconfirmed_transaction = *id;
  }
  co_return group;
}

net::awaitable<Result<TransactionStatus, Error>> PostgresAdapter::transaction_status(std::int64_t id) {
  const std::string text = std::to_string(id);
  // Built apart from the co_await: g++ 12 mistranslates a braced list among
  // a coroutine call's arguments.
  std::vector<TypeOid> types{oid::text};
  std::function<void(ParamWriter&)> write = [&text](ParamWriter& writer) { writer.text(text); };
  auto result = co_await run_unnamed(*connection_, std::string(kStatusSql), std::move(types), std::move(write));
  if (!result) co_return result.error();
  auto texts = texts_from_result(result->get());
  if (!texts) co_return texts.error();
  if (texts->size() != 1) co_return unknown_error("the transaction's status came back without a value");
  const std::string& status = texts->front();
  if (status == "committed") co_return TransactionStatus::Committed;
  if (status == "aborted") co_return TransactionStatus::Aborted;
  if (status == "in progress") co_return TransactionStatus::InProgress;
  co_return TransactionStatus::Forgotten;
}

}  // namespace varrow::db::postgres
