#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/pipeline.hpp"
#include "db/pool.hpp"
#include "ingest/log_request_port.hpp"
#include "ingest/request_queue.hpp"
#include "model/log_record.hpp"
#include "platform/channel.hpp"

namespace varrow::pipeline {

// The storage pipeline: takes the queued requests in the order they were
// accepted and stores them, as many as are waiting (up to the batch bounds)
// in one transaction, then forwards the stored records into `records` in id
// order. A request that cannot be stored is dropped alone with its Error line;
// while the database cannot be reached, requests are kept and retried in
// order, so none that was accepted is lost.
class Pipeline {
 public:
  Pipeline(config::PipelineConfig config, db::PoolHandle pool, Sender<LogRecord> records);

  // The adapters' end of the request queue.
  ingest::RequestSender sender() const { return queue_.sender(); }

  // Stores for ever; run on one task only. Never completes.
  boost::asio::awaitable<void> run();

  // Refuses every later request; those already queued are still stored.
  void close_intake() { queue_.close(); }

  const ingest::Backlog& backlog() const { return queue_.backlog(); }
  // Requests stored since the start.
  std::uint64_t stored() const { return stored_.load(std::memory_order_relaxed); }

 private:
  boost::asio::awaitable<void> store_batch(std::vector<ingest::Submission> batch);
  // Stores `requests` in one transaction, waiting out failures of the
  // connection; a commit left unanswered is settled by asking the database
  // how the transaction ended, and stored again only if it did not commit.
  // Fails only for a reason that belongs to the data.
  boost::asio::awaitable<Result<db::StoredGroup, db::Error>> store_retrying(
      std::span<const LogRequest> requests, std::span<const std::optional<LogPosition>> positions,
      std::span<const LogPosition> settled);
  // Whether the transaction `id`, whose commit went unanswered, committed;
  // asks until the database knows.
  boost::asio::awaitable<bool> committed(std::int64_t id);
  void forward(LogRecord record);

  const config::PipelineConfig config_;
  db::PoolHandle pool_;
  Sender<LogRecord> records_;
  ingest::RequestQueue queue_;
  std::atomic<std::uint64_t> stored_{0};
};

// Starts every adapter in its own detached task on `adapter_executor`, in list
// order, each with its own end of the request queue, then runs the pipeline.
// Never completes.
boost::asio::awaitable<void> run(std::vector<std::unique_ptr<ingest::LogRequestPort>> adapters, Pipeline& pipeline,
                                 boost::asio::any_io_executor adapter_executor);

}  // namespace varrow::pipeline
