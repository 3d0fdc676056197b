#include "api/http/server.hpp"

#include <fmt/format.h>

#include "api/http/get_apps.hpp"
#include "api/http/get_logs.hpp"
#include "api/http/routes.hpp"
#include "http_server/cors.hpp"
#include "metrics/readiness.hpp"

namespace varrow::api::http {

http_server::Server<State> make_server(db::PoolHandle pool) {
  using http_server::Method;
  http_server::Server<State> server(State{std::move(pool)});
  server.response_step(http_server::cors)
      .route(Method::Options, "/", http_server::ok<State>)
      .route(Method::Options, std::string(http_server::any_path), http_server::ok<State>)
      .route(Method::Get, "/logs", get_logs::handle)
      .route(Method::Get, "/apps", get_apps::handle);
  return server;
}

boost::asio::awaitable<Result<void, GenericError>> start(db::PoolHandle pool, config::ApiConfig config) {
  auto server = make_server(std::move(pool));
  auto listener = co_await http_server::listen(fmt::format("{}:{}", config.host, config.port));
  if (!listener) co_return listener.error();
  metrics::readiness().mark_listening(metrics::Readiness::Listener::Queries);
  co_await server.serve(std::move(*listener));
  co_return Result<void, GenericError>{};
}

}  // namespace varrow::api::http
