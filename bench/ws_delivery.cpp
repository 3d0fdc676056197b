// Live monitoring delivery with the clients in a process of their own.
//
// One program, three roles, run as two processes by bench/ws_delivery.sh:
//   --role service  the service's own broadcaster and WebSocket listener, fed
//                   records through its record channel;
//   --role floor    the harness's floor: a plain WebSocket server that sends
//                   the same record texts to every client and does nothing
//                   else (no registry, no per-client queue beyond the socket's);
//   --role clients  N WebSocket clients on one thread, as one monitoring host
//                   would run them, that time every record's arrival.
// Both servers wait for all N clients, then send records at a steady rate and
// then as fast as they can. Each record carries the moment it was handed to
// the server's sending side (CLOCK_MONOTONIC, which every process on the
// machine shares), so the clients measure delivery without any shared memory.
// The servers print their own CPU time per delivered message; the clients
// print latency percentiles and the flood's rate to every client.
//
// Usage: bench_ws_delivery --role R --port P [--clients N] [--rate R] [--seconds S] [--flood M] [--workers W]

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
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
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "feed/broadcast.hpp"
#include "feed/listener.hpp"
#include "feed/registry.hpp"
#include "feed/text_frame.hpp"
#include "log/log.hpp"
#include "model/log_record.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "platform/spawn.hpp"
#include "ws_frames.hpp"

namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
namespace beast_http = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace varrow;

struct Options {
  std::string role;
  std::uint16_t port = 0;
  int clients = 100;
  int rate = 1000;
  int seconds = 5;
  int flood = 10000;
  int workers = 2;
  std::int64_t steady() const { return static_cast<std::int64_t>(rate) * seconds; }
  std::int64_t total() const { return steady() + flood; }
};

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The server's CPU time without the thread that makes and hands over the
// records, which stands in for the rest of the service.
double serving_cpu_seconds(pthread_t feeder) {
  clockid_t clock;
  double feeding = 0;
  if (pthread_getcpuclockid(feeder, &clock) == 0) feeding = cpu_seconds(clock);
  return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - feeding;
}

bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A record as a busy service stores it, stamped in its message.
LogRecord make_record(std::int64_t id) {
  LogRecord r;
  r.id = id;
  r.lvl = Level::Info;
  r.log_t = DateTime::from_unix_micros(1'700'000'000'000'000 + id);
  r.create_t = DateTime::from_unix_micros(1'700'000'000'000'500 + id);
  r.app = "checkout-service";
  r.meta = nlohmann::json{{"host", "web-7"}, {"request_id", fmt::format("req-{:08}", id)}, {"status", 200}};
  r.msg = "t=0000000000000000000 GET /api/cart/items completed in 12 ms for user 4711 with 3 items in the cart";
  return r;
}

void stamp(LogRecord& r) {
  const std::string t = fmt::format("{:019}", monotonic_ns());
  r.msg.replace(2, t.size(), t);
}

// Hands the records to `send` at the steady rate and then all at once, and
// reports the server's CPU time per delivered message for each phase. The
// flood phase ends when every client has hung up, which each does once it
// has the last record.
void feed(const Options& o, const std::function<void(LogRecord)>& send, const std::function<std::size_t()>& clients) {
  if (!wait_for([&] { return clients() == static_cast<std::size_t>(o.clients); }, std::chrono::seconds(60))) {
    fmt::print(stderr, "server: only {} of {} clients connected\n", clients(), o.clients);
    std::exit(1);
  }
  // The clients' handshakes are done on both sides before the first record.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const pthread_t self = pthread_self();

  const double steady_cpu_start = serving_cpu_seconds(self);
  const auto period = std::chrono::nanoseconds(1'000'000'000 / o.rate);
  const auto start = Clock::now();
  for (std::int64_t id = 1; id <= o.steady(); ++id) {
    LogRecord record = make_record(id);
    std::this_thread::sleep_until(start + period * (id - 1));
    stamp(record);
    send(std::move(record));
  }
  // The last steady records reach the clients well within this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double steady_wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double steady_cpu = serving_cpu_seconds(self) - steady_cpu_start;

  std::vector<LogRecord> prepared;
  for (std::int64_t id = o.steady() + 1; id <= o.total(); ++id) prepared.push_back(make_record(id));
  const double flood_cpu_start = serving_cpu_seconds(self);
  const auto flood_start = Clock::now();
  for (auto& record : prepared) {
    stamp(record);
    send(std::move(record));
  }
  const bool drained = wait_for([&] { return clients() == 0; }, std::chrono::seconds(300));
  const double flood_wall = std::chrono::duration<double>(Clock::now() - flood_start).count();
  const double flood_cpu = serving_cpu_seconds(self) - flood_cpu_start;
  const double steady_messages = static_cast<double>(o.steady()) * o.clients;
  const double flood_messages = static_cast<double>(o.flood) * o.clients;
  fmt::print(
      "  {} CPU: steady {:.0f}% of a core, {:.2f} us per message; flood {:.0f}% of a core, {:.2f} us per"
      " message{}\n",
      o.role, 100 * steady_cpu / steady_wall, 1e6 * steady_cpu / steady_messages, 100 * flood_cpu / flood_wall,
      1e6 * flood_cpu / flood_messages, drained ? "" : " (the clients never all hung up)");
}

int serve_service(const Options& o) {
  log::set_max_level(log::LevelFilter::Warn);
  Runtime server(static_cast<std::size_t>(o.workers));
  auto registry = std::make_shared<feed::ConnectionRegistry>();
  auto [records, receiver] = make_channel<LogRecord>();
  spawn_detached(server.executor(), feed::broadcast_log_records(std::move(receiver), registry), "broadcaster");
  spawn_detached(server.executor(), feed::listen_for_monitoring_clients("127.0.0.1", o.port, registry), "listener");
  feed(
      o, [&records](LogRecord r) { records.send(std::move(r)); }, [&registry] { return registry->size(); });
  return 0;
}

// The floor: what any WebSocket fan-out must do at the least. Each record is
// framed once and the frame shared by every client; a client's pending frames
// go out in one gathered write on the bare socket, on the client's own strand,
// so no record waits for another client.
std::shared_ptr<const std::string> text_frame(const std::string& payload) {
  auto frame = std::make_shared<std::string>(feed::TextFrameHeader(payload.size()).view());
  *frame += payload;
  return frame;
}

class FloorClient : public std::enable_shared_from_this<FloorClient> {
 public:
  explicit FloorClient(tcp::socket socket) : ws_(std::move(socket)) {}

  auto executor() { return ws_.get_executor(); }

  net::awaitable<void> run(std::atomic<int>* connected) {
    auto [ec] = co_await ws_.async_accept(net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    open_ = true;
    connected->fetch_add(1);
    // Reads only to see the client hang up.
    std::array<char, 4096> buffer;
    for (;;) {
      auto [read_ec, n] =
          co_await ws_.next_layer().async_read_some(net::buffer(buffer), net::as_tuple(net::use_awaitable));
      if (read_ec) break;
    }
    open_ = false;
    connected->fetch_sub(1);
  }

  void send(std::shared_ptr<const std::string> frame) {
    net::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
      if (!self->open_) return;
      self->pending_.push_back(std::move(frame));
      if (self->writing_.empty()) self->write_pending();
    });
  }

 private:
  void write_pending() {
    writing_.swap(pending_);
    buffers_.clear();
    for (const auto& frame : writing_) buffers_.push_back(net::buffer(*frame));
    net::async_write(ws_.next_layer(), buffers_,
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                       self->writing_.clear();
                       if (ec) {
                         self->pending_.clear();
                         return;
                       }
                       if (!self->pending_.empty()) self->write_pending();
                     });
  }

  websocket::stream<tcp::socket> ws_;
  std::vector<std::shared_ptr<const std::string>> pending_;
  std::vector<std::shared_ptr<const std::string>> writing_;
  std::vector<net::const_buffer> buffers_;
  bool open_ = false;
};

int serve_floor(const Options& o) {
  net::io_context context;
  auto work = net::make_work_guard(context);
  std::mutex mutex;  // guards `clients` between the acceptor and the feeder
  std::vector<std::shared_ptr<FloorClient>> clients;
  std::atomic<int> connected{0};
  tcp::acceptor acceptor(context, tcp::endpoint(net::ip::address_v4::loopback(), o.port));
  net::co_spawn(
      context,
      [&]() -> net::awaitable<void> {
        for (;;) {
          auto [ec, socket] =
              co_await acceptor.async_accept(net::make_strand(context), net::as_tuple(net::use_awaitable));
          if (ec) co_return;
          socket.set_option(tcp::no_delay(true));
          auto client = std::make_shared<FloorClient>(std::move(socket));
          {
            std::lock_guard lock(mutex);
            clients.push_back(client);
          }
          net::co_spawn(client->executor(), client->run(&connected), net::detached);
        }
      },
      net::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < o.workers; ++i) threads.emplace_back([&] { context.run(); });
  feed(
      o,
      [&](LogRecord r) {
        std::string json;
        r.write_json(json);
        auto text = text_frame(json);
        std::lock_guard lock(mutex);
        for (const auto& client : clients) client->send(text);
      },
      [&] { return static_cast<std::size_t>(connected.load()); });
  context.stop();
  for (auto& t : threads) t.join();
  return 0;
}

struct ClientStats {
  std::vector<std::int64_t> latencies_ns;
  std::int64_t received = 0;
  std::int64_t last_id = 0;
  bool in_order = true;  // every record once, in order, nothing else
  std::int64_t last_arrival_ns = 0;
  std::int64_t flood_first_sent_ns = 0;
};

// The record's id and stamp, read straight from the text the servers write:
// {"id":N,...,"msg":"t=T ..."}.
bool read_record(std::string_view payload, std::int64_t& id, std::int64_t& sent) {
  constexpr std::string_view id_prefix = "{\"id\":";
  constexpr std::string_view msg_prefix = "\"msg\":\"t=";
  if (!payload.starts_with(id_prefix)) return false;
  if (std::from_chars(payload.data() + id_prefix.size(), payload.data() + payload.size(), id).ec != std::errc()) {
    return false;
  }
  const auto at = payload.rfind(msg_prefix);
  if (at == std::string_view::npos) return false;
  const char* p = payload.data() + at + msg_prefix.size();
  return std::from_chars(p, payload.data() + payload.size(), sent).ec == std::errc();
}

// Reads the frame stream after the handshake (see FrameSplitter).
net::awaitable<void> reading_client(const Options& o, ClientStats* stats, std::atomic<int>* connected,
                                    std::atomic<int>* finished) {
  auto executor = co_await net::this_coro::executor;
  tcp::socket socket(executor);
  auto [connect_ec] = co_await socket.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), o.port),
                                                    net::as_tuple(net::use_awaitable));
  if (connect_ec) co_return;
  // The upgrade by hand: the first records can arrive in the same read as the
  // answer, and what follows the answer in the buffer is the frame stream.
  beast_http::request<beast_http::empty_body> upgrade{beast_http::verb::get, "/", 11};
  upgrade.set(beast_http::field::host, "127.0.0.1");
  upgrade.set(beast_http::field::upgrade, "websocket");
  upgrade.set(beast_http::field::connection, "Upgrade");
  upgrade.set(beast_http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  upgrade.set(beast_http::field::sec_websocket_version, "13");
  auto [write_ec, written] = co_await beast_http::async_write(socket, upgrade, net::as_tuple(net::use_awaitable));
  if (write_ec) co_return;
  boost::beast::flat_buffer handshake_buffer;
  beast_http::response<beast_http::empty_body> answer;
  auto [read_ec, read] =
      co_await beast_http::async_read(socket, handshake_buffer, answer, net::as_tuple(net::use_awaitable));
  if (read_ec || answer.result() != beast_http::status::switching_protocols) co_return;
  connected->fetch_add(1);
  varrow::bench::FrameSplitter frames;
  frames.filled(net::buffer_copy(frames.space(), handshake_buffer.data()));
  while (stats->received < o.total()) {
    auto [ec, n] = co_await socket.async_read_some(frames.space(), net::as_tuple(net::use_awaitable));
    if (ec) break;
    frames.filled(n);
    const std::int64_t now = monotonic_ns();
    const bool sound = frames.split([&](std::string_view payload) {
      std::int64_t id = 0;
      std::int64_t sent = 0;
      if (!read_record(payload, id, sent) || id != stats->last_id + 1) stats->in_order = false;
      stats->last_id = id;
      if (id == o.steady() + 1) stats->flood_first_sent_ns = sent;
      stats->latencies_ns.push_back(now - sent);
      stats->last_arrival_ns = now;
      ++stats->received;
    });
    if (!sound) {
      stats->in_order = false;
      co_return;
    }
  }
  finished->fetch_add(1);
  // Hanging up tells the server this client has everything.
  socket.close();
}

struct Percentiles {
  double p50_ms, p99_ms, p999_ms, max_ms;
};

Percentiles percentiles(std::vector<std::int64_t> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))] / 1e6; };
  return {at(0.50), at(0.99), at(0.999), v.back() / 1e6};
}

int run_clients(const Options& o) {
  std::vector<ClientStats> stats(static_cast<std::size_t>(o.clients));
  net::io_context context(1);
  std::atomic<int> connected{0};
  std::atomic<int> finished{0};
  for (auto& s : stats) {
    s.latencies_ns.reserve(static_cast<std::size_t>(o.total()));
    net::co_spawn(context, reading_client(o, &s, &connected, &finished), net::detached);
  }
  // Gives up if the server stalls: records stop arriving for this long.
  net::steady_timer watchdog(context);
  std::int64_t seen = -1;
  std::function<void()> watch = [&] {
    watchdog.expires_after(std::chrono::seconds(30));
    watchdog.async_wait([&](boost::system::error_code ec) {
      if (ec || finished.load() == o.clients) return;
      std::int64_t now_seen = 0;
      for (const auto& s : stats) now_seen += s.received;
      if (now_seen == seen) {
        context.stop();
        return;
      }
      seen = now_seen;
      watch();
    });
  };
  watch();
  context.run();

  std::vector<std::int64_t> steady;
  std::vector<std::int64_t> flood;
  bool complete = finished.load() == o.clients;
  bool in_order = true;
  std::int64_t last_arrival = 0;
  std::int64_t flood_first_sent = std::numeric_limits<std::int64_t>::max();
  for (const auto& s : stats) {
    complete = complete && s.received == o.total();
    in_order = in_order && s.in_order;
    if (s.received != o.total()) continue;
    steady.insert(steady.end(), s.latencies_ns.begin(), s.latencies_ns.begin() + o.steady());
    flood.insert(flood.end(), s.latencies_ns.begin() + o.steady(), s.latencies_ns.end());
    last_arrival = std::max(last_arrival, s.last_arrival_ns);
    flood_first_sent = std::min(flood_first_sent, s.flood_first_sent_ns);
  }
  if (!complete) {
    std::int64_t least = o.total();
    for (const auto& s : stats) least = std::min(least, s.received);
    fmt::print("  clients: run did not complete: {} of {} connected, the furthest behind has {} of {} records\n",
               connected.load(), o.clients, least, o.total());
    return 1;
  }
  const Percentiles s = percentiles(steady);
  const Percentiles f = percentiles(flood);
  // From the flood's first record handed over to its last arrival anywhere.
  const double flood_seconds = static_cast<double>(last_arrival - flood_first_sent) / 1e9;
  fmt::print(
      "  clients: steady {} records/s for {} s to {} clients: latency p50 {:.3f} ms  p99 {:.3f} ms"
      "  p99.9 {:.3f} ms  max {:.3f} ms\n",
      o.rate, o.seconds, o.clients, s.p50_ms, s.p99_ms, s.p999_ms, s.max_ms);
  fmt::print(
      "  clients: flood {} records in {:.3f} s: {:.0f} records/s to every client; latency p50 {:.1f} ms"
      "  p99 {:.1f} ms\n",
      o.flood, flood_seconds, o.flood / flood_seconds, f.p50_ms, f.p99_ms);
  fmt::print("  clients: every client got every record once, in order: {}\n", in_order ? "yes" : "NO");
  fmt::print("RESULT steady_p50_ms={:.3f} steady_p99_ms={:.3f} flood_rate={:.0f}\n", s.p50_ms, s.p99_ms,
             o.flood / flood_seconds);
  return in_order ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"WebSocket delivery benchmark with the clients in a process of their own"};
  app.add_option("--role", o.role)->required()->check(CLI::IsMember({"service", "floor", "clients"}));
  app.add_option("--port", o.port)->required();
  app.add_option("--clients", o.clients)->check(CLI::Range(1, 10000));
  app.add_option("--rate", o.rate)->check(CLI::Range(1, 1'000'000));
  app.add_option("--seconds", o.seconds)->check(CLI::Range(1, 3600));
  app.add_option("--flood", o.flood)->check(CLI::Range(1, 10'000'000));
  app.add_option("--workers", o.workers)->check(CLI::Range(1, 64));
  CLI11_PARSE(app, argc, argv);
  if (o.role == "service") return serve_service(o);
  if (o.role == "floor") return serve_floor(o);
  return run_clients(o);
}
