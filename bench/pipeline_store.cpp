// Drain rate of the storage pipeline: a backlog of N log requests handed in at
// once by an ingestion adapter, stored in groups on a pooled connection and
// forwarded as records, exactly as the service runs it (main task on the main thread,
// connection I/O and adapters on the workers). Prints one line:
//   pipeline_store rows=N seconds=S rows_per_second=R
//
// Usage: bench_pipeline_store HOST PORT DBNAME USER PASSWORD N parked|batched
// The table log_records must exist and be empty enough not to matter.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/db.hpp"
#include "db/postgres/pool_manager.hpp"
#include "ingest/log_request_port.hpp"
#include "log/logger.hpp"
#include "metrics/service.hpp"
#include "model/log_record.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "platform/spawn.hpp"

namespace net = boost::asio;
using namespace varrow;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPoolSize = 16;

// Hands every prepared request to the pipeline at once, as a burst of
// clients would, then stops (successfully, which the pipeline does not log).
class BurstAdapter final : public ingest::LogRequestPort {
 public:
  BurstAdapter(std::vector<LogRequest> requests, Clock::time_point* started)
      : requests_(std::move(requests)), started_(started) {}

  net::awaitable<Result<void, GenericError>> start(ingest::RequestSender sender) override {
    *started_ = Clock::now();
    for (auto& request : requests_) {
      const std::size_t bytes = request.msg.size() + request.app.size() + 64;
      if (sender.submit(std::move(request), bytes) != ingest::Admission::Queued) {
        std::fputs("the backlog refused a request: raise pipeline.queue_max_bytes\n", stderr);
        std::_Exit(1);
      }
    }
    co_return Result<void, GenericError>{};
  }

 private:
  std::vector<LogRequest> requests_;
  Clock::time_point* started_;
};

std::vector<LogRequest> typical_requests(std::size_t n) {
  auto now = DateTime::parse("2024-05-06T07:08:09.123456+02:00");
  std::vector<LogRequest> requests(n);
  for (std::size_t i = 0; i < n; ++i) {
    LogRequest& r = requests[i];
    r.lvl = static_cast<Level>(i % 4);
    r.log_t = *now;
    r.app = "bench";
    r.meta = nlohmann::json{{"host", "db1"}, {"n", 5}};
    r.msg = "GET /api/v1/items?page=3 answered 200 in 12.5 ms for client 10.0.0.7 (user agent curl/8.0)";
  }
  return requests;
}

void report(std::size_t n, const Clock::time_point* started) {
  const double seconds = std::chrono::duration<double>(Clock::now() - *started).count();
  // The group sizes as the service exposes them: the storing transactions'
  // histogram, whose fullest bucket bounds the largest group.
  const auto groups = metrics::service().batch_records.snapshot();
  const std::uint64_t batches = groups.count();
  double largest = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < groups.bounds.size(); ++i) {
    if (groups.cumulative[i] == batches) {
      largest = groups.bounds[i];
      break;
    }
  }
  std::printf(
      "pipeline_store rows=%zu seconds=%.3f rows_per_second=%.1f batches=%llu mean_batch=%.1f "
      "largest_batch_at_most=%g\n",
      n, seconds, n / seconds, static_cast<unsigned long long>(batches),
      batches ? groups.sum / static_cast<double>(batches) : 0.0, largest);
  std::fflush(stdout);
  std::_Exit(0);
}

// How the stand-in for the broadcaster takes the records off the record
// channel. "parked": one awaited receive per record, so every record wakes a
// worker thread, as the broadcaster does. "batched": the queue is drained
// every 10 ms, so the figure is that of storing alone, without a thread
// wake-up per record beside the pipeline on a machine of two cores.
enum class Draining { Parked, Batched };

// Counts the stored records and ends the process once all N have come out of
// the pipeline: the pipeline itself never returns.
net::awaitable<void> count_records(Receiver<LogRecord> records, std::size_t n, const Clock::time_point* started,
                                   Draining draining) {
  std::size_t seen = 0;
  if (draining == Draining::Parked) {
    for (; seen < n; ++seen) {
      auto record = co_await records.receive();
      if (!record) break;
    }
  } else {
    auto executor = co_await net::this_coro::executor;
    net::steady_timer tick(executor);
    while (seen < n) {
      while (seen < n && records.try_receive()) ++seen;
      tick.expires_after(std::chrono::milliseconds(10));
      co_await tick.async_wait(net::use_awaitable);
    }
  }
  if (seen < n) {
    std::fputs("record channel closed early\n", stderr);
    std::_Exit(1);
  }
  report(n, started);
}

net::awaitable<void> main_task(db::PoolHandle pool, std::size_t n, Draining draining, Runtime* workers) {
  {
    // The service proves the database reachable before anything else; the
    // connection made here is the one the pipeline goes on to use.
    auto first = co_await pool->get();
    if (!first) {
      std::fputs("no database connection\n", stderr);
      std::_Exit(1);
    }
  }
  auto started = std::make_unique<Clock::time_point>();
  auto [record_sender, record_receiver] = make_channel<LogRecord>();
  spawn_detached(workers->executor(), count_records(std::move(record_receiver), n, started.get(), draining), "counter");
  std::vector<std::unique_ptr<ingest::LogRequestPort>> adapters;
  adapters.push_back(std::make_unique<BurstAdapter>(typical_requests(n), started.get()));
  config::PipelineConfig config;
  config.queue_max_bytes = std::uint64_t{1} << 32;
  pipeline::Pipeline pipeline(config, std::move(pool), std::move(record_sender));
  co_await pipeline::run(std::move(adapters), pipeline, workers->executor());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8 || (std::string(argv[7]) != "parked" && std::string(argv[7]) != "batched")) {
    std::fputs("usage: bench_pipeline_store HOST PORT DBNAME USER PASSWORD N parked|batched\n", stderr);
    return 2;
  }
  if (!log::Logger::init()) return 1;  // failures of the pipeline show on the console
  config::DbConfig db;
  db.host = argv[1];
  db.port = static_cast<std::uint16_t>(std::stoi(argv[2]));
  db.database = argv[3];
  db.username = argv[4];
  db.password = argv[5];
  const auto n = static_cast<std::size_t>(std::stoul(argv[6]));
  const Draining draining = std::string(argv[7]) == "parked" ? Draining::Parked : Draining::Batched;

  Runtime workers(std::max(2u, std::thread::hardware_concurrency()));  // as the service does
  // The storage share of the service's pool, as the pipeline borrows it.
  auto pool = db::postgres::create_service_pools(db, {}, kPoolSize, workers.executor()).storage;
  net::io_context main_context(1);
  spawn_detached(main_context, main_task(std::move(pool), n, draining, &workers), "pipeline");
  main_context.run();
  return 1;
}
