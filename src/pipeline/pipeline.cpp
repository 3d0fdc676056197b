#include "pipeline/pipeline.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "metrics/liveness.hpp"
#include "metrics/readiness.hpp"
#include "metrics/service.hpp"
#include "platform/spawn.hpp"

namespace net = boost::asio;

namespace varrow::pipeline {
namespace {

constexpr const char* kTarget = "varrow";

// Between two attempts to reach the database: short at first, so a restart
// costs little, and never so long that storing lags far behind its return.
constexpr auto kFirstRetryPause = std::chrono::milliseconds(100);
constexpr auto kLongestRetryPause = std::chrono::seconds(5);

net::awaitable<void> adapter_task(std::unique_ptr<ingest::LogRequestPort> adapter, ingest::RequestSender sender) {
  auto result = co_await adapter->start(std::move(sender));
  if (!result) log::error(kTarget, "{}", result.error().message);
}

void settle(ingest::Submission& submission, ingest::StoreOutcome outcome) {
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
    liveness.set_waiting_for_input(true);
    auto batch = co_await queue_.receive_batch(static_cast<std::size_t>(config_.batch_max_requests),
                                               static_cast<std::size_t>(config_.batch_max_bytes));
    liveness.set_waiting_for_input(false);
    liveness.beat();
    if (batch.empty()) continue;  // unreachable: the queue keeps a sender of its own
    batches_.fetch_add(1, std::memory_order_relaxed);
    if (batch.size() > largest_batch_.load(std::memory_order_relaxed)) {
      largest_batch_.store(batch.size(), std::memory_order_relaxed);
    }
    co_await store_batch(std::move(batch));
  }
}

void Pipeline::forward(LogRecord record) {
  if (!records_.send(std::move(record))) {
    log::warn(kTarget, "Could not send LogRecord into channel.\n\t{}", SendError::text);
  }
}

net::awaitable<Result<db::DbPort::StoredRows, db::Error>> Pipeline::store_retrying(
    std::span<const LogRequest> requests) {
  std::chrono::milliseconds pause = kFirstRetryPause;
  std::optional<std::chrono::steady_clock::time_point> stalled_since;
  auto& counts = metrics::service();
  for (;;) {
    // Every attempt is a sign of life, also while the database is away.
    metrics::liveness().beat();
    std::string failure;
    {
      auto lease = co_await pool_->get();
      if (lease) {
        const auto started = std::chrono::steady_clock::now();
        auto stored = co_await (*lease)->store_logs(requests);
        if (stored) {
          counts.batch_records.observe(static_cast<double>(requests.size()));
          counts.batch_seconds.observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        }
        if (stored || !stored.error().connection_failure) {
          if (stalled_since) {
            stalled_.store(false, std::memory_order_relaxed);
            metrics::readiness().set_stalled(false);
            const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - *stalled_since;
            log::info(kTarget, "Storing resumed after {:.1f}s; {} requests had waited", waited.count(),
                      queue_.backlog().requests());
          }
          co_return stored;
        }
        failure = stored.error().display();
        counts.store_failures_connection.inc();
      } else {
        failure = "Could not get db client from pool";
      }
    }  // the failed connection goes back to the pool, which discards it
    if (!stalled_since) {
      stalled_since = std::chrono::steady_clock::now();
      stalled_.store(true, std::memory_order_relaxed);
      metrics::readiness().set_stalled(true);
      log::warn(kTarget, "Storing stopped: {}. {} requests wait; retrying until the database answers", failure,
                queue_.backlog().requests());
    }
    net::steady_timer timer(co_await net::this_coro::executor, pause);
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestRetryPause);
  }
}

net::awaitable<void> Pipeline::store_batch(std::vector<ingest::Submission> batch) {
  if (log::enabled(log::Level::Debug)) {
    for (const auto& submission : batch) log::debug(kTarget, "{}", submission.request.debug_pretty());
  }
  std::vector<LogRequest> requests;
  requests.reserve(batch.size());
  for (auto& submission : batch) requests.push_back(std::move(submission.request));

  // One outcome per request: the whole batch at once, or, when the batch
  // fails for its data, each request on its own so that only the offending
  // ones are dropped.
  auto deliver = [&](std::size_t i, Result<LogRecord, db::Error> row) {
    if (!row) {
      metrics::service().store_failures_data.inc();
      log::error(kTarget, "Couldn't store record: {}", row.error().display());
      settle(batch[i], ingest::StoreOutcome{row.error().display()});
      return;
    }
    stored_.fetch_add(1, std::memory_order_relaxed);
    metrics::service().records_stored.inc();
    log::debug(kTarget, "Record with id {} and msg \"{}\" stored", row->id, requests[i].msg);
    settle(batch[i], ingest::StoreOutcome{});
    forward(std::move(*row));
  };

  auto together = co_await store_retrying(requests);
  if (together) {
    for (std::size_t i = 0; i < together->size(); ++i) deliver(i, std::move((*together)[i]));
  } else if (requests.size() == 1) {
    deliver(0, together.error());
  } else {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      auto alone = co_await store_retrying(std::span(&requests[i], 1));
      if (alone) {
        deliver(i, std::move(alone->front()));
      } else {
        deliver(i, alone.error());
      }
    }
  }
  queue_.finished(batch);
}

net::awaitable<void> run(std::vector<std::unique_ptr<ingest::LogRequestPort>> adapters, Pipeline& pipeline,
                         net::any_io_executor adapter_executor) {
  for (auto& adapter : adapters) {
    spawn_detached(adapter_executor, adapter_task(std::move(adapter), pipeline.sender()), "ingestion adapter");
  }
  adapters.clear();
  co_await pipeline.run();
}

}  // namespace varrow::pipeline
