/*
 * Carries requests from the adapters to the storage pipeline over a channel, charging each one
 * against a byte bound. A sender checks the closed flag, reserves the bytes in the backlog and
 * only then sends; a send that fails hands its reservation back. The queue's end takes requests in
 * groups and parks one that does not fit for the next group. Taking a request frees nothing: its
 * charge stays until the batch is passed to finished(), so the bound covers requests being stored
 * as well as those waiting. Senders and queue share one state block, which lives as long as any of
 * them.
 */
#include "ingest/request_queue.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace varrow::ingest {

// What a queued request costs beyond the bytes it arrived in: the request's
// own members and the queue's bookkeeping.
constexpr std::size_t kQueuedOverhead = sizeof(Submission) + 64;

struct RequestQueueState {
  explicit RequestQueueState(std::size_t max_bytes, Sender<Submission> sender)
      : backlog(max_bytes), sender(std::move(sender)) {}

  Backlog backlog;
  // Shared by every RequestSender rather than copied into each: sending is
  // safe from any number of threads at once.
  Sender<Submission> sender;
  // Kept apart from the channel, so that admission can end while requests already queued can still
  // be received.
  std::atomic<bool> closed{false};
};

bool Backlog::try_reserve(std::size_t bytes, std::size_t requests) {
  std::size_t current = bytes_.load(std::memory_order_relaxed);
  for (;;) {
    // With nothing reserved the size is not looked at. Under a bound of 1000, a request of 5000
    // enters an empty backlog, and then even one of 1 byte is refused until the large one is
    // released.
    if (current != 0 && current + bytes > max_bytes_) {
      full_.store(true, std::memory_order_relaxed);
      return false;
    }
    // A failed exchange reloads `current`, so the bound is tested again against what other threads
    // reserved meanwhile. Separate load and add steps would let two senders pass the test together
    // and overshoot.
    if (bytes_.compare_exchange_weak(current, current + bytes, std::memory_order_relaxed)) break;
  }
  requests_.fetch_add(requests, std::memory_order_relaxed);
  return true;
}

void Backlog::release(std::size_t bytes, std::size_t requests) {
  // fetch_sub returns the value from before the subtraction, hence the second `- bytes`. The
  // amounts must be the ones reserved: the counters are unsigned, and releasing too much would
  // wrap them to a huge value.
  const std::size_t left = bytes_.fetch_sub(bytes, std::memory_order_relaxed) - bytes;
  requests_.fetch_sub(requests, std::memory_order_relaxed);
  // The gap between the two thresholds keeps the flag from flickering: with a bound of 1000, a
  // refusal at 950 sets it, and it clears only once 500 or fewer bytes remain.
  if (left <= max_bytes_ / 2 && full_.load(std::memory_order_relaxed)) full_.store(false, std::memory_order_relaxed);
}

Admission RequestSender::enqueue(Submission submission) {
  RequestQueueState& state = *state_;
  if (state.closed.load(std::memory_order_acquire)) return Admission::Closed;
  // Read before the submission is moved away, since a failed send still has to release this
  // amount.
  const std::size_t bytes = submission.bytes;
  // Reserved before the send: once sent, the request may be stored and released on another thread
  // at once, and a release ahead of its reservation would wrap the counters.
  if (!state.backlog.try_reserve(bytes)) return Admission::Full;
  if (!state.sender.send(std::move(submission))) {
    state.backlog.release(bytes, 1);
    return Admission::Closed;
  }
  return Admission::Queued;
}

Admission RequestSender::enqueue_all(std::vector<Submission> submissions) {
  RequestQueueState& state = *state_;
  if (state.closed.load(std::memory_order_acquire)) return Admission::Closed;
  if (submissions.empty()) return Admission::Queued;
  std::size_t bytes = 0;
  for (const auto& submission : submissions) bytes += submission.bytes;
  // One reservation for the sum, so a batch that does not fit is refused before any of it is sent.
  if (!state.backlog.try_reserve(bytes, submissions.size())) return Admission::Full;
  for (std::size_t i = 0; i < submissions.size(); ++i) {
    const std::size_t charged = submissions[i].bytes;
    if (!state.sender.send(std::move(submissions[i]))) {
      // The pipeline is gone: what was not sent is given back.
      std::size_t unsent = charged;
      // Requests before `i` were sent and stay charged. With three of 100 bytes and a failure on
      // the second, 200 bytes and 2 requests are released.
      for (std::size_t j = i + 1; j < submissions.size(); ++j) unsent += submissions[j].bytes;
      state.backlog.release(unsent, submissions.size() - i);
      return Admission::Closed;
    }
  }
  return Admission::Queued;
}

Admission RequestSender::submit_batch(std::vector<SizedRequest> batch) {
  std::vector<Submission> submissions;
  submissions.reserve(batch.size());
  for (auto& item : batch) {
    submissions.push_back(
        Submission{std::move(item.request), item.wire_bytes + kQueuedOverhead, std::nullopt, std::nullopt});
  }
  return enqueue_all(std::move(submissions));
}

boost::asio::awaitable<RequestSender::BatchWaiting> RequestSender::submit_batch_and_wait(
    std::vector<SizedRequest> batch) {
  // A receipt per request: the pipeline may settle them out of order (one
  // that fails is retried apart from the rest), and each outcome belongs to
  // its own request.
  std::vector<Submission> submissions;
  std::vector<Receiver<StoreOutcome>> receipts;
  submissions.reserve(batch.size());
  receipts.reserve(batch.size());
  for (auto& item : batch) {
    auto [receipt, outcome] = make_channel<StoreOutcome>();
    submissions.push_back(
        Submission{std::move(item.request), item.wire_bytes + kQueuedOverhead, std::move(receipt), std::nullopt});
    receipts.push_back(std::move(outcome));
  }
  BatchWaiting waiting{enqueue_all(std::move(submissions)), {}};
  if (waiting.admission != Admission::Queued) co_return waiting;
  waiting.outcomes.reserve(receipts.size());
  // Awaited in batch order whatever order they settle in; an outcome that arrives early waits in
  // its own channel.
  for (auto& receipt : receipts) {
    std::optional<StoreOutcome> settled = co_await receipt.receive();
    // Stopping at the first gap, rather than skipping it, keeps outcome `i` the one of request
    // `i`.
    if (!settled) break;
    waiting.outcomes.push_back(std::move(*settled));
  }
  co_return waiting;
}

Admission RequestSender::submit_unless_full(LogRequest& request, std::size_t wire_bytes) {
  RequestQueueState& state = *state_;
  if (state.closed.load(std::memory_order_acquire)) return Admission::Closed;
  const std::size_t bytes = wire_bytes + kQueuedOverhead;
  // `request` is moved from only after this reservation succeeds, which is what leaves it whole
  // for another try on Full. After a failed send it is gone.
  if (!state.backlog.try_reserve(bytes)) return Admission::Full;
  if (!state.sender.send(Submission{std::move(request), bytes, std::nullopt, std::nullopt})) {
    state.backlog.release(bytes, 1);
    return Admission::Closed;
  }
  return Admission::Queued;
}

Admission RequestSender::submit(LogRequest request, std::size_t wire_bytes) {
  return enqueue(Submission{std::move(request), wire_bytes + kQueuedOverhead, std::nullopt, std::nullopt});
}

Admission RequestSender::submit(LogRequest request, std::size_t wire_bytes, LogOrigin origin) {
  return enqueue(Submission{std::move(request), wire_bytes + kQueuedOverhead, std::nullopt, std::move(origin)});
}

boost::asio::awaitable<RequestSender::Waiting> RequestSender::submit_and_wait(LogRequest request,
                                                                              std::size_t wire_bytes) {
  auto [receipt, outcome] = make_channel<StoreOutcome>();
  const Admission admission =
      enqueue(Submission{std::move(request), wire_bytes + kQueuedOverhead, std::move(receipt), std::nullopt});
  if (admission != Admission::Queued) co_return Waiting{admission, std::nullopt};
  // The pipeline drops the receipt unanswered only when it never stores the
  // request (the service stopped first): the receive then yields nothing.
  // Awaited apart from the aggregate: g++ 12 destroys temporaries twice when
  // a co_await sits inside a braced initializer.
  std::optional<StoreOutcome> settled = co_await outcome.receive();
  co_return Waiting{admission, std::move(settled)};
}

const Backlog& RequestSender::backlog() const { return state_->backlog; }

// Delegates so that one channel can be split: its sender goes to the shared state, its receiver
// stays with the queue.
RequestQueue::RequestQueue(std::size_t max_bytes) : RequestQueue(max_bytes, make_channel<Submission>()) {}

RequestQueue::RequestQueue(std::size_t max_bytes, std::pair<Sender<Submission>, Receiver<Submission>> channel)
    : state_(std::make_shared<RequestQueueState>(max_bytes, std::move(channel.first))),
      receiver_(std::move(channel.second)) {}

std::vector<Submission> RequestQueue::try_receive_batch(std::size_t max_requests, std::size_t max_bytes) {
  std::vector<Submission> batch;
  std::size_t bytes = 0;
  auto take = [&](Submission submission) {
    // An empty batch accepts anything, so a request above `max_bytes` travels alone instead of
    // blocking the queue. With a limit of 1000 and requests of 600, 300 and 200, the first two
    // make 900 and the third is carried over.
    if (!batch.empty() && (batch.size() >= max_requests || bytes + submission.bytes > max_bytes)) {
      carried_ = std::move(submission);
      return false;
    }
    bytes += submission.bytes;
    batch.push_back(std::move(submission));
    return true;
  };
  if (carried_) {
    Submission first = std::move(*carried_);
    // The parked request goes first to keep the order of acceptance. The slot must be emptied
    // here, because the loop below does not run while it is filled.
    carried_.reset();
    take(std::move(first));
  }
  while (batch.size() < max_requests && !carried_) {
    auto next = receiver_.try_receive();
    if (!next) break;
    if (!take(std::move(*next))) break;
  }
  return batch;
}

boost::asio::awaitable<std::vector<Submission>> RequestQueue::receive_batch(std::size_t max_requests,
                                                                            std::size_t max_bytes) {
  auto batch = try_receive_batch(max_requests, max_bytes);
  if (!batch.empty()) co_return batch;
  auto first = co_await receiver_.receive();
  // The queue keeps its own sender, so the channel never closes: a receive
  // always yields a request.
  if (!first) co_return batch;
  // Parked as if left over from an earlier call, so that it opens the batch and whatever arrived
  // behind it joins under the same limits.
  carried_ = std::move(*first);
  co_return try_receive_batch(max_requests, max_bytes);
}

void RequestQueue::finished(const std::vector<Submission>& batch) {
  // Call this once for each batch received, with every submission's `bytes` unchanged, as they are
  // summed again here. A carried request is not part of the batch and stays charged.
  std::size_t bytes = 0;
  for (const auto& submission : batch) bytes += submission.bytes;
  state_->backlog.release(bytes, batch.size());
}

void RequestQueue::close() { state_->closed.store(true, std::memory_order_release); }
bool RequestQueue::closed() const { return state_->closed.load(std::memory_order_acquire); }
const Backlog& RequestQueue::backlog() const { return state_->backlog; }

}  // namespace varrow::ingest
