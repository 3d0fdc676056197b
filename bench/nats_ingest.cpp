// NATS ingestion throughput: one publisher sends valid log requests as fast as
// it can to a running NatsAdapter; counts the requests that reach the request
// channel, the rate at which they arrive, and how many were lost.
//
// Usage: bench_nats_ingest PORT [COUNT] [ROUNDS]   (a nats-server on 127.0.0.1:PORT)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ingest/nats/adapter.hpp"
#include "log/log.hpp"
#include "nats/client.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"

namespace {

using namespace varrow;
using Clock = std::chrono::steady_clock;

struct Progress {
  std::atomic<long> received{0};
  std::atomic<Clock::rep> last_arrival{0};
};

// The pipeline's side of the request channel, reduced to counting.
boost::asio::awaitable<void> count_requests(ingest::RequestQueue& requests, Progress* progress) {
  constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  for (;;) {
    auto batch = co_await requests.receive_batch(kAll, kAll);
    progress->received.fetch_add(static_cast<long>(batch.size()), std::memory_order_relaxed);
    progress->last_arrival.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    requests.finished(batch);
  }
}

boost::asio::awaitable<void> run_adapter(std::unique_ptr<ingest::nats::NatsAdapter> adapter,
                                         ingest::RequestSender sender, std::atomic<bool>* ended) {
  auto outcome = co_await adapter->start(std::move(sender));
  if (!outcome) std::fprintf(stderr, "adapter ended: %s\n", outcome.error().message.c_str());
  ended->store(true);
}

// Requests of a realistic shape, each with its own text.
std::string request(long i) {
  return fmt::format(
      R"({{"lvl":{},"log_t":"2024-03-01T10:15:{:02}.{:06}+01:00","app":"bench-app","meta":{{"host":"web-{}","pid":{},"tags":["a","b"]}},"msg":"request {} served in {} ms"}})",
      i % 4, i % 60, i % 1000000, i % 16, 4000 + i % 100, i, i % 250);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [COUNT] [ROUNDS]\n", argv[0]);
    return 1;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const long count = argc > 2 ? std::atol(argv[2]) : 100000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;

  Runtime runtime(std::max(2u, std::thread::hardware_concurrency()));
  boost::asio::io_context consumer_context;
  ingest::RequestQueue queue(std::numeric_limits<std::size_t>::max());
  Progress progress;
  boost::asio::co_spawn(consumer_context, count_requests(queue, &progress), boost::asio::detached);
  std::thread consumer([&] { consumer_context.run(); });

  config::NatsConfig config;
  config.host = "127.0.0.1";
  config.port = port;
  config.topic_prefix = "bench.message.";
  std::atomic<bool> ended{false};
  boost::asio::co_spawn(runtime.executor(),
                        run_adapter(std::make_unique<ingest::nats::NatsAdapter>(config), queue.sender(), &ended),
                        boost::asio::detached);

  natsConnection* raw = nullptr;
  std::string url = fmt::format("nats://127.0.0.1:{}", port);
  if (natsConnection_ConnectTo(&raw, url.c_str()) != NATS_OK) {
    std::fprintf(stderr, "publisher cannot connect to %s\n", url.c_str());
    return 1;
  }
  nats::Connection publisher(raw, nats::ConnectionDeleter{});
  const std::string subject = config.topic_prefix + "j";
  // Nothing is timed before the adapter has delivered once.
  {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (progress.received.load() == 0 && Clock::now() < deadline && !ended.load()) {
      std::string warmup = request(0);
      natsConnection_Publish(publisher.get(), subject.c_str(), warmup.data(), static_cast<int>(warmup.size()));
      natsConnection_Flush(publisher.get());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (progress.received.load() == 0) {
      std::fprintf(stderr, "the adapter never delivered\n");
      return 1;
    }
  }

  std::vector<std::string> payloads;
  payloads.reserve(static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) payloads.push_back(request(i));

  std::printf("nats_ingest: %ld valid requests per round, one publisher, adapter on %u worker threads\n", count,
              std::max(2u, std::thread::hardware_concurrency()));
  long total_lost = 0;
  for (int round = 1; round <= rounds; ++round) {
    // Let the warm-up (or the previous round) drain completely first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = progress.received.load();

    const auto start = Clock::now();
    for (const auto& payload : payloads) {
      natsStatus status =
          natsConnection_Publish(publisher.get(), subject.c_str(), payload.data(), static_cast<int>(payload.size()));
      if (status != NATS_OK) {
        std::fprintf(stderr, "publish failed: %s\n", natsStatus_GetText(status));
        return 1;
      }
    }
    natsConnection_Flush(publisher.get());
    const auto published = Clock::now();

    // Arrival ends when the count is reached, or when nothing more has come
    // for two seconds (the rest is lost).
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      long got = progress.received.load() - before;
      if (got >= count) break;
      auto last = Clock::time_point(Clock::duration(progress.last_arrival.load()));
      if (Clock::now() - std::max(last, published) > std::chrono::seconds(2)) break;
    }
    const long got = progress.received.load() - before;
    const auto last = Clock::time_point(Clock::duration(progress.last_arrival.load()));
    const double publish_s = std::chrono::duration<double>(published - start).count();
    const double arrive_s = std::chrono::duration<double>(last - start).count();
    const long lost = count - got;
    total_lost += lost;
    std::printf(
        "round %d: published in %.3f s (%.0f msg/s); %ld reached the request channel in %.3f s (%.0f requests/s); "
        "lost %ld\n",
        round, publish_s, count / publish_s, got, arrive_s, got / arrive_s, lost);
  }
  std::printf("lost in total: %ld\n", total_lost);
  std::fflush(stdout);
  // No orderly shutdown, like the service: the client's threads are left running.
  std::_Exit(total_lost == 0 ? 0 : 2);
}
