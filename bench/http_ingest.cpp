// HTTP ingestion alone: runs the HttpAdapter on 127.0.0.1:PORT with the
// service's console logger and worker threads, and drains the request channel
// as the pipeline would (counting instead of storing). Driven from outside by
// bench/http_ingest.sh; runs until it is terminated and then prints nothing,
// so the count goes to standard error at a fixed interval instead.
//
// Usage: bench_http_ingest PORT [THREADS]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "channel.hpp"
#include "interface/http/adapter.hpp"
#include "logger.hpp"
#include "runtime.hpp"

namespace {

using namespace varrow;

std::atomic<long> received{0};

boost::asio::awaitable<void> drain(Receiver<LogRequest> requests) {
  while (auto request = co_await requests.receive()) received.fetch_add(1, std::memory_order_relaxed);
}

boost::asio::awaitable<void> run_adapter(interface::http::HttpAdapter adapter, Sender<LogRequest> sender) {
  auto outcome = co_await adapter.start(std::move(sender));
  if (!outcome) {
    std::fprintf(stderr, "adapter ended: %s\n", outcome.error().message.c_str());
    std::_Exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [THREADS]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  const std::size_t threads = argc > 2 ? std::stoul(argv[2]) : std::max(2u, std::thread::hardware_concurrency());
  if (!Logger::init()) return 1;

  Runtime runtime(threads);
  auto [sender, receiver] = make_channel<LogRequest>();
  boost::asio::co_spawn(runtime.executor(), drain(std::move(receiver)), boost::asio::detached);
  interface::http::HttpAdapter adapter(config::HttpAdapterConfig{"127.0.0.1", port});
  boost::asio::co_spawn(runtime.executor(), run_adapter(std::move(adapter), std::move(sender)),
                        boost::asio::detached);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::fprintf(stderr, "received %ld\n", received.load(std::memory_order_relaxed));
  }
}
