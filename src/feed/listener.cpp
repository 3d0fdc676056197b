#include "feed/listener.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "feed/connection.hpp"
#include "log/log.hpp"
#include "metrics/readiness.hpp"
#include "model/generic_error.hpp"
#include "model/result.hpp"
#include "platform/spawn.hpp"
#include "platform/stop.hpp"

namespace varrow::feed {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);

// Between a failed bind (or accept) and the next attempt: a port that stays
// taken costs two Warn lines a second instead of a busy core.
constexpr auto kRetryPause = std::chrono::milliseconds(500);

Result<tcp::acceptor, error_code> bind_one(const net::any_io_executor& executor, const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Lets the port be bound again at once while old connections linger in TIME_WAIT.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return ec;
  return acceptor;
}

// Host names are looked up (no address-configuration filter, so "localhost"
// gives the loopback addresses); address literals are used as they are.
net::awaitable<Result<tcp::acceptor, GenericError>> bind_listener(const std::string& host, std::uint16_t port) {
  auto executor = co_await net::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service, kAsTuple);
  if (resolve_ec) co_return GenericError(resolve_ec);
  if (endpoints.empty()) co_return GenericError(std::string("could not resolve to any addresses"));

  error_code last;
  for (const auto& entry : endpoints) {
    auto bound = bind_one(executor, entry.endpoint());
    if (bound) co_return std::move(*bound);
    last = bound.error();
  }
  co_return GenericError(last);
}

net::awaitable<void> pause(const net::any_io_executor& executor) {
  net::steady_timer timer(executor, kRetryPause);
  co_await timer.async_wait(kAsTuple);
}

}  // namespace

net::awaitable<void> listen_for_monitoring_clients(std::string host, std::uint16_t port, RegistryHandle registry,
                                                   db::PoolHandle pool) {
  const std::string address = fmt::format("{}:{}", host, port);
  const net::any_io_executor executor = co_await net::this_coro::executor;
  for (;;) {
    auto bound = co_await bind_listener(host, port);
    if (!bound) {
      log::warn(kLogTarget, "{}", bound.error().message);
      co_await pause(executor);
      continue;
    }
    auto acceptor = std::make_shared<tcp::acceptor>(std::move(*bound));
    log::info(kLogTarget, "Monitoring api listening for ws connections on {}", address);
    metrics::readiness().mark_listening(metrics::Readiness::Listener::Monitoring);
    auto stopping = process_stop().on_intake_stop([executor, weak = std::weak_ptr<tcp::acceptor>(acceptor)] {
      net::post(executor, [weak] {
        error_code ignored;
        if (auto open = weak.lock()) open->close(ignored);
      });
    });

    for (;;) {
      // The new connection gets its own strand: its reader, its writer and
      // its closing never run at the same time.
      const net::any_io_executor strand = net::make_strand(executor);
      auto [accept_ec, socket] = co_await acceptor->async_accept(strand, kAsTuple);
      if (accept_ec) break;
      spawn_detached(strand, accept_connection(std::move(socket), registry, pool), "WebSocket connection");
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
