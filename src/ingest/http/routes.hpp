#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "config/http_adapter.hpp"
#include "http/message.hpp"
#include "http/server.hpp"
#include "ingest/request_queue.hpp"
#include "log/throttle.hpp"

namespace varrow::ingest::http {

// What every handler of the ingestion server reaches: the request queue.
struct State {
  // Shared by every request rather than copied into each: submitting is safe
  // from any number of threads at once.
  mutable RequestSender sender;
  config::AckMode ack = config::AckMode::Accepted;
  // With ack `stored`, how long a client waits for its row; zero: until it is
  // stored or refused.
  std::chrono::seconds ack_timeout{0};
  // The refusals of a full backlog, summed up on the console once a second.
  mutable std::shared_ptr<log::ThrottledCount> refused = std::make_shared<log::ThrottledCount>();
};

// The ingestion server with its routes and response step, not yet listening.
// With tokens in `gate`, every request but a CORS preflight needs one with
// the ingest scope, checked before routing: a route added here is covered.
varrow::http::Server<State> make_server(RequestSender sender, config::AckMode ack = config::AckMode::Accepted,
                                        std::chrono::seconds ack_timeout = std::chrono::seconds(0),
                                        auth::GateHandle gate = auth::Gate::open());

// POST "/log": 400 with the reader's text for a body that is no log request;
// 503 with "Retry-After: 1" and no body while the backlog is full or the
// service is stopping. Otherwise 201 once the request is queued (ack
// `accepted`) or once its row is committed (ack `stored`; then 500 with the
// store's text for a request that can never be stored). With ack `stored`
// and an `ack_timeout`, a request still queued when that time is up is
// answered 202 with a body saying so: it stays queued and is stored later, so
// the client must not send it again.
boost::asio::awaitable<varrow::http::Reply> handle_log(varrow::http::Request& request, const State& state);

}  // namespace varrow::ingest::http
