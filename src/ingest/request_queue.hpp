#pragma once

// The queue between the ingestion adapters and the storage pipeline: requests
// in the order they were accepted, bounded by the memory they hold until they
// are stored, with an optional receipt for a client that waits for its row.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "model/log_position.hpp"
#include "model/log_request.hpp"
#include "platform/channel.hpp"

namespace varrow::ingest {

// How storing one request ended: stored, or the store's text for a request
// that can never be stored. `duplicate` marks a request read again from a
// durable log whose row an earlier transaction already committed: nothing was
// stored this time, and none needs to be.
struct StoreOutcome {
  std::optional<std::string> failure;
  bool duplicate = false;
};

// Told once how storing a request ended, on the pipeline's thread, after its
// transaction committed (or once it was given up for its data). Never told
// when the service stops before storing it. It must not wait or throw.
using SettledCallback = std::function<void(const StoreOutcome&)>;

// What a request read from a durable log brings along.
struct LogOrigin {
  // Where it is in the log; the store records it in the same transaction.
  LogPosition position;
  // When set: every sequence of the log up to here is settled for good (the
  // log's server says every message there was acknowledged), so the store may
  // forget what it recorded of them.
  std::optional<LogPosition> settled_up_to;
  SettledCallback on_settled;
};

// One request on its way to storage.
struct Submission {
  LogRequest request;
  // What it is charged against the backlog's bound until it is stored.
  std::size_t bytes = 0;
  // Told how storing ended; absent when nobody waits.
  std::optional<Sender<StoreOutcome>> receipt;
  // Set for a request read from a durable log.
  std::optional<LogOrigin> origin;
};

// What the requests between acceptance and storage hold. Bytes are reserved
// when a request is queued and released once the pipeline is done with it,
// so a stalled database fills the bound and ingestion pushes back.
class Backlog {
 public:
  explicit Backlog(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // False, reserving nothing, when `bytes` more would pass the bound. A single
  // request (or batch of `requests`) larger than the whole bound is let in
  // while nothing else waits, so that none is refused for ever.
  bool try_reserve(std::size_t bytes, std::size_t requests = 1);
  void release(std::size_t bytes, std::size_t requests);

  std::size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  std::size_t requests() const { return requests_.load(std::memory_order_relaxed); }
  std::size_t max_bytes() const { return max_bytes_; }
  // True from a refusal until the backlog drains below half of its bound:
  // what readiness reports as "backlog full".
  bool full() const { return full_.load(std::memory_order_relaxed); }

 private:
  const std::size_t max_bytes_;
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> requests_{0};
  std::atomic<bool> full_{false};
};

enum class Admission : std::uint8_t {
  Queued,
  Full,    // the backlog is at its bound: nothing was queued
  Closed,  // the service is stopping, or the pipeline is gone
};

struct RequestQueueState;

// One request of a batch and the size it arrived in.
struct SizedRequest {
  LogRequest request;
  std::size_t wire_bytes = 0;
};

// An adapter's end of the queue; copies share it and any thread may submit.
class RequestSender {
 public:
  // Queues `request`, charging `wire_bytes` (the size it arrived in) plus the
  // fixed cost of a queued request against the backlog.
  Admission submit(LogRequest request, std::size_t wire_bytes);
  // The same for a request read from a durable log; `origin.on_settled` is
  // told once it is committed, found already stored, or given up.
  Admission submit(LogRequest request, std::size_t wire_bytes, LogOrigin origin);

  // The same, except that a request the backlog has no room for is left as it
  // is, for a sender that can wait and offer it again.
  Admission submit_unless_full(LogRequest& request, std::size_t wire_bytes);

  // Queues `request` and waits until it is stored or given up. Nothing when it
  // was not queued (see `admission`) or the service stopped before storing it.
  struct Waiting {
    Admission admission = Admission::Closed;
    std::optional<StoreOutcome> outcome;
  };
  boost::asio::awaitable<Waiting> submit_and_wait(LogRequest request, std::size_t wire_bytes);

  // Queues every request of `batch`, in order and next to each other, or
  // none: the batch is charged against the backlog as a whole, so a client
  // is never told that half of it was taken.
  Admission submit_batch(std::vector<SizedRequest> batch);

  // The same, then waits until each is stored or given up. `outcomes` holds
  // one per request, in batch order, and is shorter when the service stopped
  // before storing the rest; empty when the batch was not queued.
  struct BatchWaiting {
    Admission admission = Admission::Closed;
    std::vector<StoreOutcome> outcomes;
  };
  boost::asio::awaitable<BatchWaiting> submit_batch_and_wait(std::vector<SizedRequest> batch);

  const Backlog& backlog() const;

 private:
  friend class RequestQueue;
  explicit RequestSender(std::shared_ptr<RequestQueueState> state) : state_(std::move(state)) {}
  Admission enqueue(Submission submission);
  Admission enqueue_all(std::vector<Submission> submissions);

  std::shared_ptr<RequestQueueState> state_;
};

// The pipeline's end: takes requests in groups and accounts for them.
class RequestQueue {
 public:
  explicit RequestQueue(std::size_t max_bytes);

  RequestSender sender() const { return RequestSender(state_); }

  // Waits for one request, then takes without waiting whatever else is queued,
  // up to `max_requests` and `max_bytes` (the first request is taken whatever
  // its size). Never empty: closing refuses new submissions but the queue
  // keeps a sender of its own, so the wait ends only with a request.
  boost::asio::awaitable<std::vector<Submission>> receive_batch(std::size_t max_requests, std::size_t max_bytes);

  // The same, without waiting: empty when nothing is queued.
  std::vector<Submission> try_receive_batch(std::size_t max_requests, std::size_t max_bytes);

  // Gives back the backlog that `batch` held, once storing it has ended.
  void finished(const std::vector<Submission>& batch);

  // Refuses every later submission (Admission::Closed); what is queued stays.
  void close();
  bool closed() const;

  const Backlog& backlog() const;

 private:
  RequestQueue(std::size_t max_bytes, std::pair<Sender<Submission>, Receiver<Submission>> channel);

  std::shared_ptr<RequestQueueState> state_;
  Receiver<Submission> receiver_;
  std::optional<Submission> carried_;
};

}  // namespace varrow::ingest
