#pragma once

#include <boost/asio/awaitable.hpp>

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
  // The refusals of a full backlog, summed up on the console once a second.
  mutable std::shared_ptr<log::ThrottledCount> refused = std::make_shared<log::ThrottledCount>();
};

// The ingestion server with its routes and response step, not yet listening.
varrow::http::Server<State> make_server(RequestSender sender, config::AckMode ack = config::AckMode::Accepted);

// POST "/log": 400 with the reader's text for a body that is no log request;
// 503 with "Retry-After: 1" and no body while the backlog is full or the
// service is stopping. Otherwise 201 once the request is queued (ack
// `accepted`) or once its row is committed (ack `stored`; then 500 with the
// store's text for a request that can never be stored).
boost::asio::awaitable<varrow::http::Reply> handle_log(varrow::http::Request& request, const State& state);

}  // namespace varrow::ingest::http
