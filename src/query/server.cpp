/*
 * Puts the query API together and serves it. make_server wires the routes, the token guard and the
 * response step around the shared pool; start adds the listener and then stays in serve, with the
 * server living in the coroutine's frame meanwhile.
 */
#include "query/server.hpp"

#include <fmt/format.h>

#include "http/cors.hpp"
#include "metrics/readiness.hpp"
#include "query/get_apps.hpp"
#include "query/get_logs.hpp"
#include "query/get_volume.hpp"
#include "query/routes.hpp"

namespace varrow::query {

http::Server<State> make_server(db::PoolHandle pool, auth::GateHandle gate) {
  using http::Access;
  using http::Body;
  using http::Method;
  http::Server<State> server(State{std::move(pool)});
  // The response step must come before the guard, which moves the gate away.
  server.response_step(http::cors_for(gate))
      .guard(http::Guard{std::move(gate), auth::Scope::Read, "query"})
      .route(Method::Options, "/", http::ok<State>, Body::Small, Access::Open)
      .route(Method::Options, std::string(http::any_path), http::ok<State>, Body::Small, Access::Open)
      .route(Method::Get, "/logs", get_logs::handle)
      .route(Method::Get, "/volume", get_volume::handle)
      .route(Method::Get, "/apps", get_apps::handle);
  return server;
}

boost::asio::awaitable<Result<void, GenericError>> start(db::PoolHandle pool, config::ApiConfig config,
                                                         auth::GateHandle gate, tls::ServerContextHandle tls) {
  auto server = make_server(std::move(pool), std::move(gate));
  auto listener = co_await http::listen(fmt::format("{}:{}", config.host, config.port), std::move(tls));
  if (!listener) co_return listener.error();
  // Marked once the listener exists, so a failed listen returns its error without the queries ever
  // being reported as listening.
  metrics::readiness().mark_listening(metrics::Readiness::Listener::Queries);
  co_await server.serve(std::move(*listener));
  co_return Result<void, GenericError>{};
}

}  // namespace varrow::query
