// HTTP ingestion alone: runs the HttpAdapter on 127.0.0.1:PORT with the
// service's console logger and worker threads, and drains the request channel
// on the main thread's own io_context, as the storage pipeline does (counting
// instead of storing). Driven from outside by bench/http_ingest.sh; runs until
// it is terminated, so the count goes to standard error once a second.
//
// Usage: bench_http_ingest PORT [THREADS] [quiet]
// "quiet" raises no console line at all: a diagnostic of what logging costs.
// With VARROW_BENCH_TLS_CERT and VARROW_BENCH_TLS_KEY the listener speaks
// TLS; with VARROW_BENCH_TOKEN_SHA256 every request needs the token of that
// digest (scope ingest), among VARROW_BENCH_OTHER_TOKENS (default 7) others.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/gate.hpp"
#include "ingest/http/adapter.hpp"
#include "log/log.hpp"
#include "log/logger.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "tls/server_context.hpp"

namespace {

using namespace varrow;

std::atomic<long> received{0};

constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

boost::asio::awaitable<void> drain(ingest::RequestQueue& requests) {
  for (;;) {
    auto batch = co_await requests.receive_batch(kAll, kAll);
    received.fetch_add(static_cast<long>(batch.size()), std::memory_order_relaxed);
    requests.finished(batch);
  }
}

boost::asio::awaitable<void> report_count() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    std::fprintf(stderr, "received %ld\n", received.load(std::memory_order_relaxed));
  }
}

boost::asio::awaitable<void> run_adapter(ingest::http::HttpAdapter adapter, ingest::RequestSender sender) {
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
  if (!log::Logger::init()) return 1;
  if (argc > 3 && std::string(argv[3]) == "quiet") log::set_max_level(log::LevelFilter::Off);

  Runtime runtime(threads);
  boost::asio::io_context main_context(1);
  ingest::RequestQueue queue(kAll);
  boost::asio::co_spawn(main_context, drain(queue), boost::asio::detached);
  boost::asio::co_spawn(main_context, report_count(), boost::asio::detached);
  auto environment = [](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
  };
  tls::ServerContextHandle tls;
  if (!environment("VARROW_BENCH_TLS_CERT").empty()) {
    auto made = tls::ServerContext::make(
        {environment("VARROW_BENCH_TLS_CERT"), environment("VARROW_BENCH_TLS_KEY"), std::string()});
    if (!made) {
      std::fprintf(stderr, "TLS: %s\n", made.error().c_str());
      return 1;
    }
    tls = std::move(*made);
  }
  config::AuthConfig auth;
  if (const std::string digest = environment("VARROW_BENCH_TOKEN_SHA256"); !digest.empty()) {
    const std::string others = environment("VARROW_BENCH_OTHER_TOKENS");
    const int other_count = others.empty() ? 7 : std::stoi(others);
    const auto ingest = static_cast<config::Scopes>(config::Scope::Ingest);
    // Tokens that never match come first: every one is compared anyway.
    for (int i = 0; i < other_count; ++i) {
      auth.tokens.push_back({"other-" + std::to_string(i), ingest, std::string(63, 'a') + std::to_string(i % 10), {}});
    }
    auth.tokens.push_back({"bench", ingest, digest, {}});
  }
  auto gate = auth::Gate::make(auth);
  if (!gate) {
    std::fprintf(stderr, "tokens: %s\n", gate.error().c_str());
    return 1;
  }
  ingest::http::HttpAdapter adapter(config::HttpAdapterConfig{"127.0.0.1", port, config::AckMode::Accepted},
                                    std::move(*gate), std::move(tls));
  boost::asio::co_spawn(runtime.executor(), run_adapter(std::move(adapter), queue.sender()), boost::asio::detached);
  main_context.run();
}
