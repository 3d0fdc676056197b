/*
 * Serves health, readiness and metrics over HTTP, with JSON bodies for everything but the metrics
 * text. run builds the full route table first, then binds the address, marks the listener as bound
 * and passes both to the serving loop; a failed bind is logged and ends the coroutine before the
 * mark is made. The handlers keep no state here and read readiness and metrics anew for each
 * request.
 */
#include "admin/server.hpp"

#include <fmt/format.h>

#include "http/server.hpp"
#include "log/log.hpp"
#include "metrics/exposition.hpp"
#include "metrics/readiness.hpp"

namespace varrow::admin {
namespace {

constexpr std::string_view kTarget = "varrow::admin";

http::Reply json(unsigned status, std::string body) {
  auto reply = http::Reply::with_status(status);
  reply.response.append_header("Content-Type", "application/json");
  // Every answer describes this instant; a cache in between must not keep it.
  reply.response.append_header("Cache-Control", "no-store");
  reply.response.body = std::move(body);
  return reply;
}

boost::asio::awaitable<http::Reply> health(http::Request&) { co_return json(200, R"({"status":"ok"})"); }

// The status is read once, so the flag and the reason in one answer belong together. In the format
// string, doubled braces stand for literal ones: a reason of abc gives {"status":"not
// ready","reason":"abc"}.
boost::asio::awaitable<http::Reply> ready(http::Request&) {
  const auto status = metrics::readiness().status();
  if (status.ready) co_return json(200, R"({"status":"ready"})");
  // The reasons are the readiness object's constants: nothing to escape.
  co_return json(503, fmt::format(R"({{"status":"not ready","reason":"{}"}})", status.reason));
}

boost::asio::awaitable<http::Reply> metrics_text(http::Request&) {
  auto reply = http::Reply::with_status(200);
  reply.response.append_header("Content-Type", std::string(metrics::kExpositionContentType));
  reply.response.append_header("Cache-Control", "no-store");
  reply.response.body = metrics::render_service_metrics();
  co_return reply;
}

boost::asio::awaitable<http::Reply> not_found(http::Request&) { co_return json(404, R"({"status":"not found"})"); }

}  // namespace

std::shared_ptr<const http::Routes> make_routes(const std::vector<Mount>& mounts, auth::GateHandle gate) {
  using http::Access;
  using http::Body;
  using http::Method;
  auto routes = std::make_shared<http::Routes>();
  routes->set_request_log(false);
  routes->set_guard(http::Guard{std::move(gate), auth::Scope::Admin, "admin"});
  // Probes of the service manager and the load balancer carry no token.
  routes->add(Method::Get, "/health", health, Body::Small, Access::Open);
  routes->add(Method::Get, "/ready", ready, Body::Small, Access::Open);
  // Unlike the two probes, this leaves the access argument at its default, so with tokens in the
  // gate a scraper must present one.
  routes->add(Method::Get, "/metrics", metrics_text);
  for (const auto& mount : mounts) mount(*routes);
  // Keep this the last route added: a mount placed after the catch-all would not be reached by a
  // GET.
  routes->add(Method::Get, std::string(http::any_path), not_found);
  return routes;
}

boost::asio::awaitable<void> run(config::AdminConfig config, std::vector<Mount> mounts, auth::GateHandle gate,
                                 tls::ServerContextHandle tls) {
  auto routes = make_routes(mounts, std::move(gate));
  auto listener = co_await http::listen(fmt::format("{}:{}", config.host, config.port), std::move(tls));
  if (!listener) {
    log::error(kTarget, "Admin listener stopped: {}", listener.error().message);
    co_return;
  }
  // Reached only with a bound listener, so readiness never counts an address that could not be
  // bound.
  metrics::readiness().mark_listening(metrics::Readiness::Listener::Admin);
  co_await http::serve(std::move(*listener), std::move(routes));
}

}  // namespace varrow::admin
