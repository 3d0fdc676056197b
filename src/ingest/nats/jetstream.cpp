#include "ingest/nats/jetstream.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "nats/jetstream.hpp"
#include "platform/own_thread.hpp"
#include "platform/stop.hpp"

namespace varrow::ingest::nats {
namespace {

using Clock = std::chrono::steady_clock;

// How long one fetch waits for a first message, and so how long an
// acknowledgement may wait for the reader while the stream is idle.
constexpr auto kFetchWait = std::chrono::milliseconds(200);
// Between two questions for the consumer's state (the metrics and the
// acknowledgement floor that lets the store forget settled positions).
constexpr auto kStatePeriod = std::chrono::seconds(2);
// Between two attempts to reach JetStream, and after a failed fetch.
constexpr auto kRetryPause = std::chrono::seconds(2);
constexpr auto kIdlePause = std::chrono::milliseconds(10);
// A message the queue refused comes back after this.
constexpr auto kRefusedDelay = std::chrono::seconds(1);

// What the reader thread shares with the pipeline's acknowledgements and
// the orderly stop.
struct ReaderState {
  std::mutex mutex;  // guards `acks`; held for one push or one swap
  std::vector<client::SharedMessage> acks;
  std::atomic<bool> stopping{false};
  // Requests queued whose outcome has not come back yet.
  std::atomic<std::int64_t> unsettled{0};

  void settled(client::SharedMessage message) {
    unsettled.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard lock(mutex);
    acks.push_back(std::move(message));
  }
  std::vector<client::SharedMessage> take_acks() {
    std::vector<client::SharedMessage> taken;
    std::lock_guard lock(mutex);
    taken.swap(acks);
    return taken;
  }
};

void sleep_unless_stopping(const ReaderState& state, Clock::duration pause) {
  const auto until = Clock::now() + pause;
  while (Clock::now() < until && !state.stopping.load(std::memory_order_relaxed)) {
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50), until - Clock::now()));
  }
}

void acknowledge_settled(ReaderState& state, client::JetStreamConsumer& consumer) {
  for (auto& message : state.take_acks()) consumer.acknowledge(*message);
}

class Reader {
 public:
  Reader(client::JetStreamConsumer& consumer, RequestSender sender, std::string topic_prefix,
         std::shared_ptr<ReaderState> state, int batch, NatsReports reports)
      : consumer_(consumer),
        sender_(std::move(sender)),
        topic_prefix_(std::move(topic_prefix)),
        state_(std::move(state)),
        batch_(batch),
        reports_(std::move(reports)),
        // Enough to keep the pipeline's next groups queued while one is
        // stored, few enough that none waits in the queue past the consumer's
        // acknowledgement time.
        in_flight_limit_(std::max<std::int64_t>(4 * static_cast<std::int64_t>(batch), 1000)),
        log_(std::make_shared<const std::string>(consumer.log_key())) {}

  // Reads until the orderly stop, then goes on acknowledging what the
  // pipeline still stores until the process ends.
  void run() {
    log::info(kTarget, "NATS: Awaiting messages");
    auto last_state = Clock::now() - kStatePeriod;
    bool fetch_failing = false;
    for (;;) {
      acknowledge_settled(*state_, consumer_);
      if (Clock::now() - last_state >= kStatePeriod) {
        last_state = Clock::now();
        learn_state();
      }
      if (state_->stopping.load(std::memory_order_relaxed)) {
        std::this_thread::sleep_for(kIdlePause);
        continue;
      }
      // The stream holds what the service cannot take yet: nothing is
      // fetched while the request queue is at its bound.
      if (sender_.backlog().full() || state_->unsettled.load(std::memory_order_relaxed) >= in_flight_limit_) {
        std::this_thread::sleep_for(kIdlePause);
        continue;
      }
      auto fetched = consumer_.fetch(batch_, kFetchWait);
      if (!fetched) {
        // The connection is away; the client reconnects by itself.
        if (!fetch_failing)
          log::warn(kTarget, "NATS: reading JetStream failed: {}; trying again", fetched.error().message);
        fetch_failing = true;
        sleep_unless_stopping(*state_, kRetryPause);
        continue;
      }
      if (fetch_failing) log::info(kTarget, "NATS: reading JetStream again");
      fetch_failing = false;
      for (auto& message : *fetched) handle(message);
    }
  }

 private:
  void learn_state() {
    auto known = consumer_.state();
    if (!known) return;
    reports_.connection->jetstream_pending.set(static_cast<std::int64_t>(known->pending));
    reports_.connection->jetstream_redelivered.set(known->redelivered);
    if (known->ack_floor > floor_sent_) {
      floor_ = LogPosition{log_, static_cast<std::int64_t>(known->ack_floor)};
    }
  }

  void handle(client::StreamMessage& message) {
    metrics::AdapterMetrics& counts = *reports_.requests;
    counts.received.inc();
    std::string_view subject = message.subject;
    if (!subject.starts_with(topic_prefix_)) {
      // Outside what the stream should capture: it can never be read.
      counts.rejected_invalid.inc();
      log::error(kTarget, "NATS: message {} of the stream has subject {}, outside {}", message.stream_sequence,
                 message.subject, topic_prefix_);
      consumer_.acknowledge(*message.handle);
      return;
    }
    subject.remove_prefix(topic_prefix_.size());
    auto request = LogRequest::parse(subject, message.payload);
    if (!request) {
      // Unreadable now means unreadable on every delivery: acknowledged, so
      // it does not come back for ever.
      counts.rejected_invalid.inc();
      log::error(kTarget, "{}", request.error().message);
      consumer_.acknowledge(*message.handle);
      return;
    }
    LogOrigin origin;
    origin.position = LogPosition{log_, static_cast<std::int64_t>(message.stream_sequence)};
    std::optional<LogPosition> floor = std::exchange(floor_, std::nullopt);
    origin.settled_up_to = floor;
    origin.on_settled = [state = state_, handle = message.handle, connection = reports_.connection,
                         sequence = static_cast<std::int64_t>(message.stream_sequence)](const StoreOutcome& outcome) {
      if (!outcome.failure && !outcome.duplicate) {
        auto& position = connection->jetstream_stored_position;
        // Told on the pipeline's one thread only.
        if (position.value() < sequence) position.set(sequence);
      }
      state->settled(handle);
    };
    state_->unsettled.fetch_add(1, std::memory_order_relaxed);
    switch (sender_.submit(std::move(*request), message.payload.size(), std::move(origin))) {
      case Admission::Queued:
        counts.accepted.inc();
        if (floor) floor_sent_ = static_cast<std::uint64_t>(floor->sequence);
        return;
      case Admission::Full:
        counts.rejected_backlog_full.inc();
        // The stream keeps it: handed out again shortly, never lost.
        consumer_.hand_back(*message.handle, kRefusedDelay);
        break;
      case Admission::Closed:
        counts.rejected_stopping.inc();
        state_->stopping.store(true, std::memory_order_relaxed);
        break;
    }
    state_->unsettled.fetch_sub(1, std::memory_order_relaxed);
    if (floor && !floor_) floor_ = floor;
  }

  client::JetStreamConsumer& consumer_;
  RequestSender sender_;
  const std::string topic_prefix_;
  std::shared_ptr<ReaderState> state_;
  const int batch_;
  const NatsReports reports_;
  const std::int64_t in_flight_limit_;
  const std::shared_ptr<const std::string> log_;
  // The acknowledgement floor to hand the store with the next request, and
  // the last one handed.
  std::optional<LogPosition> floor_;
  std::uint64_t floor_sent_ = 0;
};

// The blocking part, on a thread of its own: finds the stream and the
// consumer (waiting while JetStream is unavailable, with one Error line),
// then reads. Returns only for a failure that waiting does not mend, or once
// stopping before the consumer was found.
// NOLINTNEXTLINE(performance-unnecessary-value-param): the reader owns the connection and lets it go when it ends.
Result<void, GenericError> read_stream(client::Connection connection, client::JetStreamTarget target,
                                       RequestSender sender, std::string topic_prefix,
                                       std::shared_ptr<ReaderState> state, int batch, NatsReports reports) {
  std::unique_ptr<client::JetStreamConsumer> consumer;
  bool reported = false;
  for (;;) {
    if (state->stopping.load(std::memory_order_relaxed)) return {};
    auto opened = client::JetStreamConsumer::open(connection, target);
    if (opened) {
      consumer = std::move(*opened);
      break;
    }
    if (opened.error().kind != client::JetStreamFailure::Kind::Unavailable) return GenericError(opened.error().message);
    if (!reported) {
      log::error(kTarget, "NATS: JetStream is not available ({}); trying again every {} s", opened.error().message,
                 std::chrono::duration_cast<std::chrono::seconds>(kRetryPause).count());
      reported = true;
    }
    sleep_unless_stopping(*state, kRetryPause);
  }
  log::info(kTarget, "NATS: connected");
  log::info(kTarget, "NATS: Reading JetStream stream {} through consumer {}", target.stream, target.consumer);
  Reader(*consumer, std::move(sender), std::move(topic_prefix), std::move(state), batch, std::move(reports)).run();
  return {};
}

// The reader's outcome when its thread gave none of its own.
Result<void, GenericError> reader_failure(ThreadFailure why, std::string_view text) {
  switch (why) {
    case ThreadFailure::NotStarted: return GenericError(fmt::format("Could not start the JetStream reader: {}", text));
    case ThreadFailure::Threw: return GenericError(fmt::format("NATS: the JetStream reader failed: {}", text));
    case ThreadFailure::NoOutcome: break;
  }
  return GenericError(std::string("NATS: the JetStream reader ended without an outcome"));
}

}  // namespace

boost::asio::awaitable<Result<void, GenericError>> run_jetstream(config::NatsConfig config, RequestSender sender,
                                                                 client::ClientOptions options,
                                                                 std::size_t batch_max_requests, NatsReports reports) {
  const config::JetStreamConfig& jetstream = *config.jetstream;
  auto channel = make_channel<client::Delivery>();
  auto bridge = std::make_shared<client::Bridge>(std::move(channel.first), std::string(kTarget));

  log::info(kTarget, "NATS: connecting to {}:{}", config.host, config.port);
  // A server that is not there yet is waited for, as one that goes away later.
  options.retry_first_connect = true;
  report_connection(options, reports.connection);
  auto connected = co_await client::connect(client::server_url(config.host, config.port), bridge, options);
  if (!connected) co_return connected.error();

  client::JetStreamTarget target;
  target.stream = jetstream.stream;
  target.consumer = jetstream.consumer;
  target.subject = config.topic_prefix + "j";
  target.create = jetstream.create;
  target.max_ack_pending = std::max<std::int64_t>(20000, 4 * static_cast<std::int64_t>(batch_max_requests));
  const int batch = static_cast<int>(std::min<std::size_t>(batch_max_requests, client::JetStreamConsumer::kMaxBatch));

  auto state = std::make_shared<ReaderState>();
  auto stopping = process_stop().on_intake_stop([weak = std::weak_ptr<ReaderState>(state)] {
    if (auto open = weak.lock()) open->stopping.store(true, std::memory_order_relaxed);
  });
  // Named, not a temporary: the reader's strings must not be relocated bytewise
  // into the coroutine's frame.
  auto reader = [connection = std::move(*connected), target = std::move(target), sender = std::move(sender),
                 prefix = config.topic_prefix, state, batch, reports = std::move(reports)]() mutable {
    return read_stream(std::move(connection), std::move(target), std::move(sender), std::move(prefix), std::move(state),
                       batch, std::move(reports));
  };
  auto ended = co_await on_own_thread(std::move(reader), &reader_failure);
  co_return ended;
}

}  // namespace varrow::ingest::nats
