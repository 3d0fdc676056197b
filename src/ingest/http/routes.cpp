#include "ingest/http/routes.hpp"

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/cors.hpp"
#include "log/log.hpp"
#include "metrics/service.hpp"
#include "platform/net.hpp"
#include "platform/spawn.hpp"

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

// A request whose row did not come in time: the client learns that it is
// queued and not lost, so that a retry does not store it twice.
varrow::http::Reply still_queued() {
  auto reply = varrow::http::Reply::with_status(202);
  reply.response.body =
      R"({"status":"queued","message":"accepted, not yet stored: it stays queued for storing; do not send it again"})";
  return reply;
}

// The receipt's waiter and the deadline, met on one strand.
struct AckRace {
  explicit AckRace(const net::any_io_executor& strand) : deadline(strand) {}
  net::steady_timer deadline;
  std::optional<RequestSender::Waiting> waited;
};

net::awaitable<void> wait_for_receipt(std::shared_ptr<AckRace> race, RequestSender sender, LogRequest request,
                                      std::size_t wire_bytes) {
  auto waited = co_await sender.submit_and_wait(std::move(request), wire_bytes);
  race->waited = std::move(waited);
  race->deadline.cancel();
}

// Queues `request` and waits for its row at most `limit`. Nothing when the
// time ran out first; the request was queued then, since the wait only
// suspends after a queued admission, and it stays queued. Run on a strand of
// its own: the receipt's waiter runs there too, so it cannot settle between
// the look at `waited` and the start of the deadline's wait, which its
// cancel would then miss.
net::awaitable<std::optional<RequestSender::Waiting>> submit_and_wait_at_most(RequestSender sender,
                                                                             LogRequest request,
                                                                             std::size_t wire_bytes,
                                                                             std::chrono::seconds limit) {
  const net::any_io_executor strand = co_await net::this_coro::executor;
  auto race = std::make_shared<AckRace>(strand);
  race->deadline.expires_after(limit);
  // The waiter outlives this call when the time runs out: it holds the
  // receipt until the pipeline settles it, and the answer then goes nowhere.
  spawn_detached(strand, wait_for_receipt(race, std::move(sender), std::move(request), wire_bytes),
                 "acknowledgement of a stored request");
  if (!race->waited) co_await race->deadline.async_wait(use_tuple);
  co_return std::move(race->waited);
}

}  // namespace

varrow::http::Server<State> make_server(RequestSender sender, config::AckMode ack, std::chrono::seconds ack_timeout,
                                        auth::GateHandle gate) {
  using varrow::http::Access;
  using varrow::http::Body;
  using varrow::http::Method;
  varrow::http::Server<State> server(State{std::move(sender), ack, ack_timeout});
  server.response_step(varrow::http::cors_for(gate))
      .guard(varrow::http::Guard{std::move(gate), auth::Scope::Ingest, "ingestion"})
      .route(Method::Options, "/", varrow::http::ok<State>, Body::Small, Access::Open)
      .route(Method::Options, std::string(varrow::http::any_path), varrow::http::ok<State>, Body::Small, Access::Open)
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
    std::optional<RequestSender::Waiting> settled;
    if (state.ack_timeout.count() == 0) {
      // No deadline, so no timer: nothing beyond the wait itself per request.
      settled = co_await state.sender.submit_and_wait(std::move(*parsed), wire_bytes);
    } else {
      const net::any_io_executor executor = co_await net::this_coro::executor;
      settled = co_await net::co_spawn(
          net::make_strand(executor),
          submit_and_wait_at_most(state.sender, std::move(*parsed), wire_bytes, state.ack_timeout),
          net::use_awaitable);
      if (!settled) {
        counts.accepted.inc();
        co_return still_queued();
      }
    }
    auto& waited = *settled;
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
