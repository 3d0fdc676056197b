#include "query/server.hpp"

#include <fmt/format.h>

#include "http/cors.hpp"
#include "metrics/readiness.hpp"
#include "query/get_apps.hpp"
#include "query/get_logs.hpp"
#include "query/get_volume.hpp"
#include "query/routes.hpp"

namespace varrow::query {

http::Server<State> make_server(db::PoolHandle pool) {
  using http::Method;
  http::Server<State> server(State{std::move(pool)});
  server.response_step(http::cors)
      .route(Method::Options, "/", http::ok<State>)
      .route(Method::Options, std::string(http::any_path), http::ok<State>)
      .route(Method::Get, "/logs", get_logs::handle)
      .route(Method::Get, "/volume", get_volume::handle)
      .route(Method::Get, "/apps", get_apps::handle);
  return server;
}

boost::asio::awaitable<Result<void, GenericError>> start(db::PoolHandle pool, config::ApiConfig config) {
  auto server = make_server(std::move(pool));
  auto listener = co_await http::listen(fmt::format("{}:{}", config.host, config.port));
  if (!listener) co_return listener.error();
  metrics::readiness().mark_listening(metrics::Readiness::Listener::Queries);
  co_await server.serve(std::move(*listener));
  co_return Result<void, GenericError>{};
}

}  // namespace varrow::query
