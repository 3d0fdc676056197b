#include "ingest/http/routes.hpp"

#include "http/cors.hpp"
#include "log/log.hpp"
#include "metrics/service.hpp"

namespace varrow::ingest::http {
namespace {

constexpr std::string_view kTarget = "varrow::interface::http";

varrow::http::Reply bad_request(std::string text) {
  auto reply = varrow::http::Reply::error(400, text);
  reply.response.body = std::move(text);
  return reply;
}

// A client told to come back: nothing was stored, and a second later the
// backlog may have room again.
varrow::http::Reply unavailable(std::string failure) {
  auto reply = varrow::http::Reply::error(503, std::move(failure));
  reply.response.append_header("Retry-After", "1");
  return reply;
}

varrow::http::Reply refused(Admission admission, const State& state) {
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

varrow::http::Server<State> make_server(RequestSender sender, config::AckMode ack) {
  using varrow::http::Method;
  varrow::http::Server<State> server(State{std::move(sender), ack});
  server.response_step(varrow::http::cors)
      .route(Method::Options, "/", varrow::http::ok<State>)
      .route(Method::Options, std::string(varrow::http::any_path), varrow::http::ok<State>)
      .route(Method::Post, "/log", handle_log, varrow::http::Body::Whole);
  return server;
}

boost::asio::awaitable<varrow::http::Reply> handle_log(varrow::http::Request& request, const State& state) {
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
      auto failed = varrow::http::Reply::error(500, *waited.outcome->failure);
      failed.response.body = std::move(*waited.outcome->failure);
      co_return failed;
    }
    co_return varrow::http::Reply::with_status(201);
  }
  const Admission admission = state.sender.submit(std::move(*parsed), wire_bytes);
  if (admission != Admission::Queued) co_return refused(admission, state);
  counts.accepted.inc();
  co_return varrow::http::Reply::with_status(201);
}

}  // namespace varrow::ingest::http
