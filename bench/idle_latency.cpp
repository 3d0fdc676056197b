// Latency of one request at a time through the whole service: POST /log, then
// the record's WebSocket message. Prints one line:
//   idle_latency n=N p50_ms=A p99_ms=B max_ms=C
//
// Usage: bench_idle_latency INGEST_PORT WS_PORT N
// The service must be running on 127.0.0.1 with its database.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: bench_idle_latency INGEST_PORT WS_PORT N\n", stderr);
    return 2;
  }
  const std::string ingest_port = argv[1];
  const std::string ws_port = argv[2];
  const int n = std::stoi(argv[3]);

  net::io_context context;
  tcp::resolver resolver(context);
  beast::websocket::stream<tcp::socket> ws(context);
  // The WebSocket is open before the first POST, so a client is already listening when the first
  // record is broadcast.
  net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", ws_port));
  ws.handshake("127.0.0.1", "/");
  tcp::socket ingest(context);
  net::connect(ingest, resolver.resolve("127.0.0.1", ingest_port));
  // Nagle's algorithm could hold back a small segment while earlier data is unacknowledged, and
  // that wait would count as service latency.
  ingest.set_option(tcp::no_delay(true));

  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(n));
  // Declared outside the loop because a read may take in bytes beyond the current response, which
  // the next read on this connection needs.
  beast::flat_buffer http_buffer;
  beast::flat_buffer ws_buffer;
  for (int i = 0; i < n; ++i) {
    http::request<http::string_body> request(http::verb::post, "/log", 11);
    request.set(http::field::host, "127.0.0.1");
    request.body() = fmt::format(
        R"({{"lvl":1,"log_t":"2024-05-06T07:08:09+02:00","app":"bench","meta":{{"i":{}}},"msg":"idle request {}"}})", i,
        i);
    // Sets Content-Length from the body, so it must follow the assignment above.
    request.prepare_payload();
    const auto started = Clock::now();
    http::write(ingest, request);
    http::response<http::string_body> response;
    http::read(ingest, http_buffer, response);
    if (response.result_int() != 201) {
      std::fprintf(stderr, "POST answered %u\n", response.result_int());
      return 1;
    }
    // Reading appends to the buffer, so without this it would grow by one message per request.
    ws_buffer.clear();
    // The next message is taken as this request's record without checking its content, so nothing
    // else may log to the service meanwhile. The time ends once both response and message are in.
    ws.read(ws_buffer);
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  std::sort(latencies.begin(), latencies.end());
  // Relies on the sort above; the index is rounded down: with 1000 samples, 0.99 * 999 = 989.01
  // picks element 989.
  auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
  std::printf("idle_latency n=%d p50_ms=%.3f p99_ms=%.3f max_ms=%.3f\n", n, at(0.5), at(0.99), latencies.back());
  return 0;
}
