/*
 * Wires the ingestion routes and turns a POST to "/log" into a request on the channel. The sender
 * moves into the server's State, which the handler receives by const reference. A body error or a
 * failed parse ends in a 400 and never reaches the channel.
 */
#include "interface/http/routes.hpp"

#include "http_server/cors.hpp"
#include "log.hpp"
#include "metrics/service.hpp"

namespace varrow::interface::http {
namespace {

constexpr std::string_view kTarget = "varrow::interface::http";

// The text is copied into error() and moved only afterwards, because the body still needs it; the
// assignment replaces any body error() had set.
http_server::Reply bad_request(std::string text) {
  auto reply = http_server::Reply::error(400, text);
  reply.response.body = std::move(text);
  return reply;
}

}  // namespace

http_server::Server<State> make_server(Sender<LogRequest> sender) {
  using http_server::Method;
  http_server::Server<State> server(State{std::move(sender)});
  server.response_step(http_server::cors)
      .route(Method::Options, "/", http_server::ok<State>)
      .route(Method::Options, std::string(http_server::any_path), http_server::ok<State>)
      .route(Method::Post, "/log", handle_log);
  return server;
}

boost::asio::awaitable<http_server::Reply> handle_log(http_server::Request& request, const State& state) {
  auto& counts = metrics::service().http;
  counts.received.inc();
  if (request.body_error) {
    counts.rejected_invalid.inc();
    co_return bad_request(*request.body_error);
  }
  auto parsed = LogRequest::from_json(request.body);
  if (!parsed) {
    counts.rejected_invalid.inc();
    co_return bad_request(parsed.error().display());
  }
  // debug() on the request is an argument, built before the logger can test the level, so the test
  // comes first here.
  if (log::enabled(log::Level::Debug)) log::debug(kTarget, "{}", parsed->debug());
  // A closed channel means the pipeline is gone; the client is still told
  // that its request was accepted.
  state.sender.send(std::move(*parsed));
  // Also counted when the send found the channel closed, in step with the 201.
  counts.accepted.inc();
  co_return http_server::Reply::with_status(201);
}

}  // namespace varrow::interface::http
