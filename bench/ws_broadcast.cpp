// Live monitoring delivery: WebSocket clients connected to the monitoring
// listener over loopback while records are put into the record channel.
//
// For each run it reports
//   - the delivery latency, from the record entering the record channel to its
//     arrival at each client, at a steady rate (p50, p99, p99.9, max);
//   - the rate the broadcaster sustains when the channel is fed as fast as
//     possible: records per second delivered to every client.
// Each configuration runs twice: once with every client reading, once with one
// more client that connects and never reads. With --compare-filtered it runs
// instead, side by side and alternating, every client unfiltered and half of
// the clients with filters in their connection URL (five distinct filters,
// each passing every record, so both runs deliver the same messages and the
// difference is the matching).
//
// Usage: bench_ws_broadcast [--clients N] [--rate R] [--seconds S] [--flood M] [--workers W]
//                           [--compare-filtered] [--rounds K]

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "feed/broadcast.hpp"
#include "feed/listener.hpp"
#include "feed/registry.hpp"
#include "log/log.hpp"
#include "model/log_record.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "platform/spawn.hpp"
#include "ws_frames.hpp"

namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace varrow;

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double thread_cpu_seconds(pthread_t thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread, &clock) != 0) return 0;
  return cpu_seconds(clock);
}

// CPU time of the service's side alone: the process minus the client thread
// and the feeding thread.
struct CpuMeter {
  pthread_t client;
  pthread_t feeder = pthread_self();
  double service() const {
    return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - thread_cpu_seconds(client) - thread_cpu_seconds(feeder);
  }
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Counts the drop warnings; prints nothing.
class WarnCounter final : public log::Sink {
 public:
  bool enabled(log::Level level) const override { return level <= log::Level::Warn; }
  void log(const log::Record& record) override {
    if (record.level == log::Level::Warn) warnings.fetch_add(1);
  }
  void flush() override {}
  static inline std::atomic<int> warnings{0};
};

struct ClientStats {
  std::vector<std::int64_t> latencies_ns;  // by arrival; written by the client thread only
  std::atomic<std::int64_t> received{0};
  std::int64_t last_id = 0;
  bool in_order = true;  // every record once, in order, nothing else
};

struct Shared {
  explicit Shared(std::size_t records) : sent_ns(records + 1) {}
  std::vector<std::atomic<std::int64_t>> sent_ns;  // by record id
};

std::int64_t id_of(std::string_view payload) {
  constexpr std::string_view prefix = "{\"id\":";
  std::int64_t id = -1;
  std::from_chars(payload.data() + prefix.size(), payload.data() + payload.size(), id);
  return id;
}

// Arrival of one record at one client.
void arrived(ClientStats* stats, const Shared* shared, std::string_view payload, std::int64_t at) {
  const std::int64_t id = id_of(payload);
  if (id <= 0 || id >= static_cast<std::int64_t>(shared->sent_ns.size())) {
    stats->in_order = false;
    return;
  }
  if (id != stats->last_id + 1) stats->in_order = false;
  stats->last_id = id;
  stats->latencies_ns.push_back(at - shared->sent_ns[id].load(std::memory_order_relaxed));
  stats->received.fetch_add(1, std::memory_order_release);
}

// Reads the frame stream after the handshake (see FrameSplitter).
net::awaitable<void> reading_client(std::uint16_t port, ClientStats* stats, const Shared* shared,
                                    std::atomic<int>* connected, std::string target) {
  auto executor = co_await net::this_coro::executor;
  websocket::stream<tcp::socket> ws(executor);
  co_await ws.next_layer().async_connect(tcp::endpoint(net::ip::address_v4::loopback(), port), net::use_awaitable);
  co_await ws.async_handshake("127.0.0.1", target, net::use_awaitable);
  connected->fetch_add(1);
  tcp::socket& socket = ws.next_layer();
  varrow::bench::FrameSplitter frames;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(frames.space(), net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    frames.filled(n);
    const std::int64_t now = now_ns();
    if (!frames.split([&](std::string_view payload) { arrived(stats, shared, payload, now); })) {
      stats->in_order = false;
      co_return;
    }
  }
}

// Opens the WebSocket with a tiny receive window, then never reads.
net::awaitable<void> stalled_client(std::uint16_t port, std::atomic<int>* connected) {
  auto executor = co_await net::this_coro::executor;
  websocket::stream<tcp::socket> ws(executor);
  ws.next_layer().open(tcp::v4());
  ws.next_layer().set_option(net::socket_base::receive_buffer_size(4096));
  co_await ws.next_layer().async_connect(tcp::endpoint(net::ip::address_v4::loopback(), port), net::use_awaitable);
  co_await ws.async_handshake("127.0.0.1", "/", net::use_awaitable);
  connected->fetch_add(1);
  net::steady_timer forever(executor, std::chrono::hours(24));
  co_await forever.async_wait(net::as_tuple(net::use_awaitable));
}

LogRecord make_record(std::int64_t id) {
  LogRecord r;
  r.id = id;
  r.lvl = Level::Info;
  r.log_t = DateTime::from_unix_micros(1'700'000'000'000'000 + id);
  r.create_t = DateTime::from_unix_micros(1'700'000'000'000'500 + id);
  r.app = "checkout-service";
  r.meta = nlohmann::json{{"host", "web-7"}, {"request_id", fmt::format("req-{:08}", id)}, {"status", 200}};
  r.msg = "GET /api/cart/items completed in 12 ms for user 4711 with 3 items in the cart";
  return r;
}

std::uint16_t free_port() {
  net::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Options {
  int clients = 100;
  int rate = 1000;
  int seconds = 5;
  int flood = 10000;
  int workers = 2;
  bool compare_filtered = false;
  int rounds = 2;
};

// The filters of the filtered clients: five distinct ones, each passing every
// record of make_record, with the conditions a person would set.
const std::vector<std::string> kFilterTargets = {
    "/?apps[]=checkout-service&min_level=1",
    "/?search_regex=completed+in+%5B0-9%5D%2B+ms",
    "/?meta[]=host:web-7&search_regex=user+4711",
    "/?apps[]=checkout-service&apps[]=billing&search_regex=cart%24",
    "/?min_level=1&meta[]=status:200&search_regex=%5EGET+/api",
};

struct Percentiles {
  double p50_ms, p99_ms, p999_ms, max_ms;
  std::size_t samples;
};

Percentiles percentiles(std::vector<std::int64_t> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))] / 1e6; };
  return {at(0.50), at(0.99), at(0.999), v.back() / 1e6, v.size()};
}

struct RunResult {
  bool ok = false;
  Percentiles steady{};
  double flood_rate = 0;
};

RunResult run(const Options& options, bool with_stalled_client, bool half_filtered = false) {
  const std::int64_t steady = static_cast<std::int64_t>(options.rate) * options.seconds;
  const std::int64_t total = steady + options.flood;
  Shared shared(static_cast<std::size_t>(total));
  std::vector<std::unique_ptr<ClientStats>> stats;
  for (int i = 0; i < options.clients; ++i) stats.push_back(std::make_unique<ClientStats>());
  WarnCounter::warnings = 0;

  Runtime server(static_cast<std::size_t>(options.workers));
  auto registry = std::make_shared<feed::ConnectionRegistry>();
  auto [records, receiver] = make_channel<LogRecord>();
  spawn_detached(server.executor(), feed::broadcast_log_records(std::move(receiver), registry), "broadcaster");
  const std::uint16_t port = free_port();
  spawn_detached(server.executor(), feed::listen_for_monitoring_clients("127.0.0.1", port, registry), "listener");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // The clients share one thread of their own, as one monitoring host would.
  net::io_context client_context;
  auto client_work = net::make_work_guard(client_context);
  std::atomic<int> connected{0};
  for (std::size_t i = 0; i < stats.size(); ++i) {
    std::string target = half_filtered && i % 2 == 1 ? kFilterTargets[(i / 2) % kFilterTargets.size()] : "/";
    net::co_spawn(client_context, reading_client(port, stats[i].get(), &shared, &connected, std::move(target)),
                  net::detached);
  }
  const int expected = options.clients + (with_stalled_client ? 1 : 0);
  if (with_stalled_client) net::co_spawn(client_context, stalled_client(port, &connected), net::detached);
  std::thread client_thread([&] { client_context.run(); });

  // Both sides done with the handshake before any record: a record arriving
  // with the handshake answer would sit in the client's handshake buffer.
  bool ok =
      wait_for([&] { return registry->size() == static_cast<std::size_t>(expected) && connected.load() == expected; },
               std::chrono::seconds(30));
  auto all_received = [&](std::int64_t n) {
    return std::all_of(stats.begin(), stats.end(),
                       [n](const auto& s) { return s->received.load(std::memory_order_acquire) >= n; });
  };

  const CpuMeter meter{client_thread.native_handle()};

  // Steady rate: each record stamped the moment it enters the channel.
  const double steady_cpu_start = meter.service();
  const auto period = std::chrono::nanoseconds(1'000'000'000 / options.rate);
  const auto start = Clock::now();
  for (std::int64_t id = 1; ok && id <= steady; ++id) {
    LogRecord record = make_record(id);
    std::this_thread::sleep_until(start + period * (id - 1));
    shared.sent_ns[id].store(now_ns(), std::memory_order_relaxed);
    records.send(std::move(record));
  }
  ok = ok && wait_for([&] { return all_received(steady); }, std::chrono::seconds(60));
  const double steady_wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double steady_cpu = meter.service() - steady_cpu_start;

  // Flood: everything at once; the clock stops when the last client has the last record.
  std::vector<LogRecord> prepared;
  for (std::int64_t id = steady + 1; id <= total; ++id) prepared.push_back(make_record(id));
  const double flood_cpu_start = meter.service();
  const auto flood_start = Clock::now();
  for (std::int64_t id = steady + 1; ok && id <= total; ++id) {
    shared.sent_ns[id].store(now_ns(), std::memory_order_relaxed);
    records.send(std::move(prepared[static_cast<std::size_t>(id - steady - 1)]));
  }
  ok = ok && wait_for([&] { return all_received(total); }, std::chrono::seconds(300));
  const double flood_seconds = std::chrono::duration<double>(Clock::now() - flood_start).count();
  const double flood_cpu = meter.service() - flood_cpu_start;

  client_context.stop();
  client_thread.join();
  if (!ok) {
    std::int64_t least = total;
    int behind = 0;
    for (const auto& c : stats) {
      least = std::min(least, c->received.load());
      if (c->received.load() < total) ++behind;
    }
    fmt::print("run did not complete: {} clients connected, {} of them short, the furthest behind has {} of {}\n",
               connected.load(), behind, least, total);
    return {};
  }

  std::vector<std::int64_t> steady_latencies;
  std::vector<std::int64_t> flood_latencies;
  bool in_order = true;
  for (const auto& s : stats) {
    in_order = in_order && s->in_order && s->latencies_ns.size() == static_cast<std::size_t>(total);
    steady_latencies.insert(steady_latencies.end(), s->latencies_ns.begin(), s->latencies_ns.begin() + steady);
    flood_latencies.insert(flood_latencies.end(), s->latencies_ns.begin() + steady, s->latencies_ns.end());
  }
  const Percentiles p = percentiles(std::move(steady_latencies));
  const Percentiles f = percentiles(std::move(flood_latencies));
  fmt::print("{} reading clients{}{}, {} workers\n", options.clients, with_stalled_client ? " + 1 stalled" : "",
             half_filtered ? fmt::format(", half of them filtered ({} distinct filters)", kFilterTargets.size()) : "",
             options.workers);
  fmt::print(
      "  steady {} records/s for {} s: latency p50 {:.3f} ms  p99 {:.3f} ms  p99.9 {:.3f} ms  max {:.3f} ms"
      "  ({} samples)\n",
      options.rate, options.seconds, p.p50_ms, p.p99_ms, p.p999_ms, p.max_ms, p.samples);
  fmt::print(
      "  flood {} records: {:.0f} records/s to every client ({:.0f} messages/s), latency p50 {:.1f} ms"
      "  p99 {:.1f} ms\n",
      options.flood, options.flood / flood_seconds, options.flood * options.clients / flood_seconds, f.p50_ms,
      f.p99_ms);
  const double steady_messages = static_cast<double>(steady) * options.clients;
  const double flood_messages = static_cast<double>(options.flood) * options.clients;
  fmt::print(
      "  service CPU: steady {:.0f}% of a core, {:.2f} us per message; flood {:.0f}% of a core, {:.2f} us per"
      " message\n",
      100 * steady_cpu / steady_wall, 1e6 * steady_cpu / steady_messages, 100 * flood_cpu / flood_seconds,
      1e6 * flood_cpu / flood_messages);
  fmt::print("  every client got every record once, in order: {}; drop warnings: {}\n", in_order ? "yes" : "NO",
             WarnCounter::warnings.load());
  return {in_order, p, options.flood / flood_seconds};
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"WebSocket record broadcast benchmark"};
  app.add_option("--clients", options.clients)->check(CLI::Range(1, 10000));
  app.add_option("--rate", options.rate)->check(CLI::Range(1, 1'000'000));
  app.add_option("--seconds", options.seconds)->check(CLI::Range(1, 3600));
  app.add_option("--flood", options.flood)->check(CLI::Range(1, 10'000'000));
  app.add_option("--workers", options.workers)->check(CLI::Range(1, 64));
  app.add_flag("--compare-filtered", options.compare_filtered);
  app.add_option("--rounds", options.rounds)->check(CLI::Range(1, 100));
  CLI11_PARSE(app, argc, argv);

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  fmt::print("load average at start: {:.2f} {:.2f} {:.2f} on {} cores\n", load[0], load[1], load[2],
             std::thread::hardware_concurrency());
  log::set_sink(std::make_unique<WarnCounter>());
  log::set_max_level(log::LevelFilter::Warn);

  if (options.compare_filtered) {
    // Alternating rounds, so that a change in the machine's load falls on both.
    bool ok = true;
    std::vector<double> ratios;
    for (int round = 1; round <= options.rounds; ++round) {
      fmt::print("round {}\n", round);
      const RunResult plain = run(options, false, false);
      const RunResult filtered = run(options, false, true);
      ok = ok && plain.ok && filtered.ok;
      if (plain.ok && filtered.ok) {
        ratios.push_back(filtered.steady.p99_ms / plain.steady.p99_ms);
        fmt::print(
            "  round {}: steady p99 half filtered / unfiltered = {:.3f} / {:.3f} ms = {:.2f}; flood rate ratio "
            "{:.2f}\n",
            round, filtered.steady.p99_ms, plain.steady.p99_ms, ratios.back(), filtered.flood_rate / plain.flood_rate);
      }
    }
    if (!ratios.empty()) {
      std::sort(ratios.begin(), ratios.end());
      fmt::print("median p99 ratio (half filtered / unfiltered) over {} rounds: {:.2f}\n", ratios.size(),
                 ratios[ratios.size() / 2]);
    }
    return ok ? 0 : 1;
  }
  bool ok = run(options, false).ok;
  ok = run(options, true).ok && ok;
  return ok ? 0 : 1;
}
