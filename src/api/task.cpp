#include "api/task.hpp"

#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "feed/broadcast.hpp"
#include "feed/listener.hpp"
#include "feed/registry.hpp"
#include "feed/shared/shared_feed.hpp"
#include "log/log.hpp"
#include "platform/channel.hpp"
#include "platform/spawn.hpp"
#include "query/server.hpp"

namespace varrow::api {
namespace {

// Nothing waits for the query API; when it stops (its address could not be
// resolved or bound), the operator learns it here while monitoring goes on.
boost::asio::awaitable<void> serve_queries(db::PoolHandle pool, config::ApiConfig config, auth::GateHandle gate,
                                           tls::ServerContextHandle tls) {
  auto served = co_await query::start(std::move(pool), std::move(config), std::move(gate), std::move(tls));
  if (!served) log::error(feed::kLogTarget, "Query api stopped: {}", served.error().message);
}

}  // namespace

boost::asio::awaitable<void> run(config::ApiConfig config, db::PoolHandle listing, db::PoolHandle primary,
                                 Receiver<LogRecord> records, config::NatsConfig nats, auth::GateHandle gate,
                                 tls::ServerContextHandle tls) {
  auto executor = co_await boost::asio::this_coro::executor;
  const bool shared = config.feed == config::FeedSource::Nats;
  auto registry = std::make_shared<feed::ConnectionRegistry>(/*ordered_feed=*/shared);
  // Both run before the first bind, so records are consumed and queries
  // answered even while the monitoring address cannot be bound.
  auto [started, feed_started] = make_channel<bool>();
  if (shared) {
    auto on_started = [started = std::move(started)]() mutable { (void)started.send(true); };
    spawn_detached(
        executor,
        feed::shared::run_shared_feed(std::move(records), std::move(nats), primary, registry, std::move(on_started)),
        "shared live feed");
  } else {
    spawn_detached(executor, feed::broadcast_log_records(std::move(records), registry), "record broadcaster");
  }
  spawn_detached(executor, serve_queries(std::move(listing), config, gate, tls), "query api");
  // The shared feed begins after the highest id stored when it starts: its
  // clients are let in once that is known, not before.
  if (shared) (void)co_await feed_started.receive();
  co_await feed::listen_for_monitoring_clients(config.ws_host, config.ws_port, std::move(registry), std::move(primary),
                                               std::move(gate), std::move(tls));
}

}  // namespace varrow::api
