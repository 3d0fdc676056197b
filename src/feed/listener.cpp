#include "feed/listener.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "feed/connection.hpp"
#include "log/log.hpp"
#include "metrics/readiness.hpp"
#include "platform/listen.hpp"
#include "platform/net.hpp"
#include "platform/runtime.hpp"
#include "platform/spawn.hpp"
#include "platform/stop.hpp"

namespace varrow::feed {
namespace {

using tcp = net::ip::tcp;
using boost::system::error_code;

// Between a failed bind (or accept) and the next attempt: a port that stays
// taken costs two Warn lines a second instead of a busy core.
constexpr auto kRetryPause = std::chrono::milliseconds(500);

net::awaitable<void> pause(const net::any_io_executor& executor) {
  net::steady_timer timer(executor, kRetryPause);
  co_await timer.async_wait(use_tuple);
}

}  // namespace

net::awaitable<void> listen_for_monitoring_clients(std::string host, std::uint16_t port, RegistryHandle registry,
                                                   db::PoolHandle pool, auth::GateHandle gate,
                                                   tls::ServerContextHandle tls) {
  const std::string address = fmt::format("{}:{}", host, port);
  const net::any_io_executor executor = co_await net::this_coro::executor;
  for (;;) {
    auto bound = co_await bind_listening(host, std::to_string(port));
    if (!bound) {
      log::warn(kLogTarget, "{}", bound.error().message);
      co_await pause(executor);
      continue;
    }
    auto acceptor = std::make_shared<tcp::acceptor>(std::move(*bound));
    log::info(kLogTarget, "Monitoring api listening for ws connections on {}", address);
    warn_if_open_beyond_loopback(*acceptor, address, gate && gate->enabled());
    metrics::readiness().mark_listening(metrics::Readiness::Listener::Monitoring);
    auto stopping = process_stop().on_intake_stop([executor, weak = std::weak_ptr<tcp::acceptor>(acceptor)] {
      net::post(executor, [weak] {
        error_code ignored;
        if (auto open = weak.lock()) open->close(ignored);
      });
    });

    for (;;) {
      // The new connection gets its own strand, on the worker threads in
      // turn: its reader, its writer and its closing never run at the same
      // time, and the clients' writes share the cores.
      const net::any_io_executor strand = net::make_strand(spread(executor));
      auto [accept_ec, socket] = co_await acceptor->async_accept(strand, use_tuple);
      if (accept_ec) break;
      // The writer already gathers what waits into one write; holding back a
      // small write for the previous one's acknowledgement would only delay a
      // record that arrives alone.
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      spawn_detached(strand, accept_connection(std::move(socket), registry, pool, gate, tls), "WebSocket connection");
    }
    // Whatever broke the listener (out of descriptors, a failed interface) is
    // given time to pass before the address is bound anew.
    error_code ignored;
    acceptor->close(ignored);
    if (process_stop().intake_stopped()) co_return;
    co_await pause(executor);
  }
}

}  // namespace varrow::feed
