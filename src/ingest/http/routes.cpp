#include "interface/http/routes.hpp"

#include "http_server/cors.hpp"
#include "log.hpp"
#include "metrics/service.hpp"

namespace varrow::interface::http {
namespace {

constexpr std::string_view kTarget = "varrow::interface::http";

http_server::Reply bad_request(std::string text) {
  auto reply = http_server::Reply::error(400, text);
  reply.response.body = std::move(text);
  return reply;
}

// A client told to come back: nothing was stored, and a second later the
// backlog may have room again.
http_server::Reply unavailable(std::string failure) {
  auto reply = http_server::Reply::error(503, std::move(failure));
  reply.response.append_header("Retry-After", "1");
  return reply;
}

http_server::Reply refused(Admission admission, const State& state) {
  auto& counts = metrics::service().http;
  if (admission == Admission::Closed) {
    counts.rejected_stopping.inc();
    return unavailable("the service is stopping");
  }
  counts.rejected_backlog_full.inc();
  if (const auto count = state.refused->note()) {
    log::warn(kTarget, "Request backlog full ({} bytes): refused {} requests with 503", state.sender.backlog().bytes(),
              count);
  }
  return unavailable("the request backlog is full");
}

}  // namespace

http_server::Server<State> make_server(RequestSender sender, config::AckMode ack) {
  using http_server::Method;
  http_server::Server<State> server(State{std::move(sender), ack});
  server.response_step(http_server::cors)
      .route(Method::Options, "/", http_server::ok<State>)
      .route(Method::Options, std::string(http_server::any_path), http_server::ok<State>)
      .route(Method::Post, "/log", handle_log, http_server::Body::Whole);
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
  if (log::enabled(log::Level::Debug)) log::debug(kTarget, "{}", parsed->debug());
  const std::size_t wire_bytes = request.body.size();
  if (state.ack == config::AckMode::Stored) {
    auto waited = co_await state.sender.submit_and_wait(std::move(*parsed), wire_bytes);
    if (waited.admission != Admission::Queued) co_return refused(waited.admission, state);
    counts.accepted.inc();
    // No outcome: the service stopped before the request was stored.
    if (!waited.outcome) co_return unavailable("the service stopped before storing the request");
    if (waited.outcome->failure) {
      auto failed = http_server::Reply::error(500, *waited.outcome->failure);
      failed.response.body = std::move(*waited.outcome->failure);
      co_return failed;
    }
    co_return http_server::Reply::with_status(201);
  }
  const Admission admission = state.sender.submit(std::move(*parsed), wire_bytes);
  if (admission != Admission::Queued) co_return refused(admission, state);
  counts.accepted.inc();
  co_return http_server::Reply::with_status(201);
}

}  // namespace varrow::interface::http
