#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "config/http_adapter.hpp"
#include "log_throttle.hpp"
#include "request_queue.hpp"
#include "http_server/message.hpp"
#include "http_server/server.hpp"

namespace varrow::interface::http {

// What every handler of the ingestion server reaches: the request queue.
struct State {
  // Shared by every request rather than copied into each: submitting is safe
  // from any number of threads at once.
  mutable RequestSender sender;
  config::AckMode ack = config::AckMode::Accepted;
  // The refusals of a full backlog, summed up on the console once a second.
  mutable std::shared_ptr<ThrottledCount> refused = std::make_shared<ThrottledCount>();
};

// The ingestion server with its routes and response step, not yet listening.
http_server::Server<State> make_server(RequestSender sender, config::AckMode ack = config::AckMode::Accepted);

// POST "/log": 400 with the reader's text for a body that is no log request;
// 503 with "Retry-After: 1" and no body while the backlog is full or the
// service is stopping. Otherwise 201 once the request is queued (ack
// `accepted`) or once its row is committed (ack `stored`; then 500 with the
// store's text for a request that can never be stored).
boost::asio::awaitable<http_server::Reply> handle_log(http_server::Request& request, const State& state);

}  // namespace varrow::interface::http
