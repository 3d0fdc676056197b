/*
 * Turns queued log requests into stored rows, one batch at a time, and passes the stored records
 * on. The free function run starts the adapters, which fill the queue, then stays in the loop that
 * empties it. Each batch goes to store_batch, which calls store_retrying for the whole group and,
 * if its data is refused, again for each request. store_retrying waits out connection failures and
 * asks committed how a transaction ended when its commit went unanswered. A request's origin and
 * receipt hear the outcome before its record is forwarded, and the queue is told last that the
 * batch is finished.
 */
#include "pipeline/pipeline.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "metrics/liveness.hpp"
#include "metrics/readiness.hpp"
#include "metrics/service.hpp"
#include "platform/net.hpp"
#include "platform/spawn.hpp"

namespace varrow::pipeline {
namespace {

constexpr const char* kTarget = "varrow";

// Between two attempts to reach the database: short at first, so a restart
// costs little, and never so long that storing lags far behind its return.
constexpr auto kFirstRetryPause = std::chrono::milliseconds(100);
constexpr auto kLongestRetryPause = std::chrono::seconds(5);

// The task's frame owns the adapter, so the adapter lives until its start completes. An error
// result is logged and goes no further; the pipeline keeps running.
net::awaitable<void> adapter_task(std::unique_ptr<ingest::LogRequestPort> adapter, ingest::RequestSender sender) {
  auto result = co_await adapter->start(std::move(sender));
  if (!result) log::error(kTarget, "{}", result.error().message);
}

// Tells both listeners how the request ended. The origin's callback comes first because the
// outcome is then moved into the receipt. Each is cleared after use, so settling the same
// submission again does nothing.
void settle(ingest::Submission& submission, ingest::StoreOutcome outcome) {
  if (submission.origin && submission.origin->on_settled) {
    submission.origin->on_settled(outcome);
    submission.origin->on_settled = nullptr;
  }
  if (submission.receipt) {
    submission.receipt->send(std::move(outcome));
    submission.receipt.reset();
  }
}

}  // namespace

Pipeline::Pipeline(config::PipelineConfig config, db::PoolHandle pool, Sender<LogRecord> records)
    : config_(config),
      pool_(std::move(pool)),
      records_(std::move(records)),
      queue_(static_cast<std::size_t>(config.queue_max_bytes)) {}

net::awaitable<void> Pipeline::run() {
  auto& liveness = metrics::liveness();
  for (;;) {
    // Raised just for the wait on the queue, so that an idle pipeline, which sends no beats here,
    // can be told from one stuck while storing.
    liveness.set_waiting_for_input(true);
    auto batch = co_await queue_.receive_batch(static_cast<std::size_t>(config_.batch_max_requests),
                                               static_cast<std::size_t>(config_.batch_max_bytes));
    liveness.set_waiting_for_input(false);
    liveness.beat();
    if (batch.empty()) continue;  // unreachable: the queue keeps a sender of its own
    // Awaited before the next receive, so batches never overlap and a stalled database holds back
    // everything queued behind this one.
    co_await store_batch(std::move(batch));
  }
}

// The record is already in the database by now, so a closed channel costs the live feed this
// record and nothing more.
void Pipeline::forward(LogRecord record) {
  if (!records_.send(std::move(record))) {
    log::warn(kTarget, "Could not send LogRecord into channel.\n\t{}", SendError::text);
  }
}

// Leaves the loop on Committed, Aborted or Forgotten. A failed query, no free connection or a
// transaction still in progress means asking again after a pause, since guessing could store the
// group twice or lose it.
net::awaitable<bool> Pipeline::committed(std::int64_t id) {
  std::chrono::milliseconds pause = kFirstRetryPause;
  bool reported = false;
  for (;;) {
    metrics::liveness().beat();
    std::string unknown;
    {
      // The lease is confined to this block, so no connection is held during the pause below.
      auto lease = co_await pool_->get();
      if (lease) {
        auto status = co_await (*lease)->transaction_status(id);
        if (status) {
          switch (*status) {
            case db::TransactionStatus::Committed: co_return true;
            case db::TransactionStatus::Aborted: co_return false;
            case db::TransactionStatus::Forgotten:
              // Only a transaction billions of transactions old is forgotten;
              // storing again is the one way not to lose the rows.
              log::warn(kTarget, "The database no longer knows transaction {}; storing its group again", id);
              co_return false;
            case db::TransactionStatus::InProgress:
              // Its session has not noticed yet that the connection is gone.
              unknown = "it is still in progress";
              break;
          }
        } else {
          unknown = status.error().display();
        }
      } else {
        unknown = "Could not get db client from pool";
      }
    }
    if (!reported) {
      reported = true;
      log::warn(kTarget, "The connection failed while committing transaction {}; asking the database how it ended: {}",
                id, unknown);
    }
    net::steady_timer timer(co_await net::this_coro::executor, pause);
    co_await timer.async_wait(use_tuple);
    // Doubles up to the cap: 100, 200, 400, 800, 1600, 3200, then 5000 ms, as 6400 exceeds it. The
    // explicit type is needed because the cap is in seconds and std::min could not deduce a common
    // type.
    pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestRetryPause);
  }
}

net::awaitable<Result<db::StoredGroup, db::Error>> Pipeline::store_retrying(
    std::span<const LogRequest> requests, std::span<const std::optional<LogPosition>> positions,
    std::span<const LogPosition> settled) {
  std::chrono::milliseconds pause = kFirstRetryPause;
  std::optional<std::chrono::steady_clock::time_point> stalled_since;
  auto& counts = metrics::service();
  for (;;) {
    // Every attempt is a sign of life, also while the database is away.
    metrics::liveness().beat();
    std::string failure;
    // Empty means try again; a value is final, either the stored group or an error of the data.
    std::optional<Result<db::StoredGroup, db::Error>> outcome;
    {
      auto lease = co_await pool_->get();
      if (lease) {
        // Taken once the lease is held, so waiting for a connection does not count as storing
        // time.
        const auto started = std::chrono::steady_clock::now();
        auto stored = co_await (*lease)->store_group(requests, positions, settled);
        if (stored) {
          counts.batch_records.observe(static_cast<double>(requests.size()));
          counts.batch_seconds.observe(
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        }
        if (stored || !stored.error().connection_failure) {
          outcome = std::move(stored);
        } else {
          failure = stored.error().display();
          counts.store_failures_connection.inc();
        }
      } else {
        failure = "Could not get db client from pool";
      }
    }  // the failed connection goes back to the pool, which discards it
    // Runs after the lease above is released, so this task does not hold one connection while
    // committed borrows another.
    if (outcome && *outcome && (*outcome)->unconfirmed_transaction) {
      // Asked on another connection: the one that sent the COMMIT is gone.
      const std::int64_t id = *(*outcome)->unconfirmed_transaction;
      counts.store_failures_connection.inc();
      if (co_await committed(id)) {
        (*outcome)->unconfirmed_transaction.reset();
        log::info(kTarget, "Transaction {} had committed although its answer was lost; not storing it again", id);
      } else {
        // Emptying the outcome sends this round down the retry path below. The id was copied out
        // earlier because this destroys the group that held it.
        outcome.reset();
        failure = fmt::format("the connection failed while committing, and transaction {} did not commit", id);
      }
    }
    if (outcome) {
      // Set only if this call had to wait. An error of the data ends the stall too, since the
      // database did answer.
      if (stalled_since) {
        metrics::readiness().set_stalled(false);
        const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - *stalled_since;
        log::info(kTarget, "Storing resumed after {:.1f}s; {} requests had waited", waited.count(),
                  queue_.backlog().requests());
      }
      co_return std::move(*outcome);
    }
    // True on the first failure only, so one outage gives one warning however many attempts
    // follow.
    if (!stalled_since) {
      stalled_since = std::chrono::steady_clock::now();
      metrics::readiness().set_stalled(true);
      log::warn(kTarget, "Storing stopped: {}. {} requests wait; retrying until the database answers", failure,
                queue_.backlog().requests());
    }
    net::steady_timer timer(co_await net::this_coro::executor, pause);
    co_await timer.async_wait(use_tuple);
    pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestRetryPause);
  }
}

net::awaitable<void> Pipeline::store_batch(std::vector<ingest::Submission> batch) {
  if (log::enabled(log::Level::Debug)) {
    for (const auto& submission : batch) log::debug(kTarget, "{}", submission.request.debug_pretty());
  }
  // Index i means the same request in batch, requests, positions and the returned rows. The batch
  // entries stay behind for their origin and receipt.
  std::vector<LogRequest> requests;
  requests.reserve(batch.size());
  for (auto& submission : batch) requests.push_back(std::move(submission.request));
  // Where each request came from in a durable log, and how far each log is
  // settled (the highest floor any of them brings).
  std::vector<std::optional<LogPosition>> positions;
  std::vector<LogPosition> settled;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto& origin = batch[i].origin;
    if (!origin) continue;
    // Stays empty when no request has an origin; otherwise it has one slot per request. With three
    // requests and an origin on the second alone, only slot 1 is filled.
    if (positions.empty()) positions.resize(batch.size());
    positions[i] = origin->position;
    if (!origin->settled_up_to || !origin->settled_up_to->log) continue;
    const LogPosition& floor = *origin->settled_up_to;
    // Compares the logs themselves, not the pointers, which is why a floor without a log was
    // skipped above. Floors A:5, B:3 and A:9 leave A:9 and B:3.
    auto same =
        std::find_if(settled.begin(), settled.end(), [&](const LogPosition& p) { return *p.log == *floor.log; });
    if (same == settled.end()) {
      settled.push_back(floor);
    } else if (same->sequence < floor.sequence) {
      same->sequence = floor.sequence;
    }
  }

  // One outcome per request: the whole batch at once, or, when the batch
  // fails for its data, each request on its own so that only the offending
  // ones are dropped. The records of one transaction are forwarded together,
  // after its receipts are settled, so that the live feed shared by several
  // instances finds a committed group in one piece.
  std::vector<LogRecord> committed;
  // No row means the request was a duplicate, which is settled but not forwarded; an error drops
  // the request; a record is counted, settled and kept for forward_committed.
  auto deliver = [&](std::size_t i, std::optional<Result<LogRecord, db::Error>> row) {
    if (!row) {
      metrics::service().duplicates_skipped.inc();
      settle(batch[i], ingest::StoreOutcome{std::nullopt, true});
      return;
    }
    if (!*row) {
      metrics::service().store_failures_data.inc();
      log::error(kTarget, "Couldn't store record: {}", row->error().display());
      settle(batch[i], ingest::StoreOutcome{row->error().display()});
      return;
    }
    // Relaxed is enough: the number is a plain count and publishes no other data.
    stored_.fetch_add(1, std::memory_order_relaxed);
    metrics::service().records_stored.inc();
    log::debug(kTarget, "Record with id {} and msg \"{}\" stored", (*row)->id, requests[i].msg);
    settle(batch[i], ingest::StoreOutcome{});
    committed.push_back(std::move(**row));
  };
  auto forward_committed = [&] {
    for (auto& record : committed) forward(std::move(record));
    // The records were moved from, and the one-by-one path calls this again, so they must not stay
    // in the list.
    committed.clear();
  };
  // An empty list must stay an empty span, because positions[i] does not exist then.
  auto position_of = [&](std::size_t i) {
    return positions.empty() ? std::span<const std::optional<LogPosition>>()
                             : std::span<const std::optional<LogPosition>>(&positions[i], 1);
  };

  auto together = co_await store_retrying(requests, positions, settled);
  if (together) {
    committed.reserve(together->rows.size());
    for (std::size_t i = 0; i < together->rows.size(); ++i) deliver(i, std::move(together->rows[i]));
    forward_committed();
  } else if (requests.size() == 1) {
    // The refusal can only concern this one request, so storing it alone again would bring nothing
    // new.
    deliver(0, Result<LogRecord, db::Error>(together.error()));
  } else {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // Each request now has its own transaction. If the second of three has bad data, the first
      // and third are still stored.
      auto alone = co_await store_retrying(std::span(&requests[i], 1), position_of(i), {});
      if (alone) {
        deliver(i, std::move(alone->rows.front()));
      } else {
        deliver(i, Result<LogRecord, db::Error>(alone.error()));
      }
      forward_committed();
    }
  }
  // Reached once per batch on either path, after every submission has been settled.
  queue_.finished(batch);
}

// The pipeline is held by reference and must outlive this coroutine. Adapters may queue requests
// before the loop starts; these simply wait for the first receive.
net::awaitable<void> run(std::vector<std::unique_ptr<ingest::LogRequestPort>> adapters, Pipeline& pipeline,
                         net::any_io_executor adapter_executor) {
  for (auto& adapter : adapters) {
    spawn_detached(adapter_executor, adapter_task(std::move(adapter), pipeline.sender()), "ingestion adapter");
  }
  adapters.clear();
  co_await pipeline.run();
}

}  // namespace varrow::pipeline
