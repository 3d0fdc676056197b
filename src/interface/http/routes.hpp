#pragma once

#include <boost/asio/awaitable.hpp>

#include "channel.hpp"
#include "http_server/message.hpp"
#include "http_server/server.hpp"
#include "log_request.hpp"

namespace varrow::interface::http {

// What every handler of the ingestion server reaches: the request channel.
struct State {
  // Shared by every request rather than copied into each: sending is safe
  // from any number of threads at once, while each copy would take the
  // channel's lock twice more on the hot path.
  mutable Sender<LogRequest> sender;
};

// The ingestion server with its routes and response step, not yet listening.
http_server::Server<State> make_server(Sender<LogRequest> sender);

// POST "/log": 201 once the body is read as a log request and sent into the
// channel (accepted, not yet stored); 400 with the reader's text otherwise.
boost::asio::awaitable<http_server::Reply> handle_log(http_server::Request& request, const State& state);

}  // namespace varrow::interface::http
