#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/http/state.hpp"
#include "http_server/message.hpp"

namespace varrow::api::http::get_logs {

// GET "/logs": the newest records passing the filters of the query string, as
// a JSON array. The query is checked whole before a pooled connection is
// taken, so a malformed request never occupies one. Error answers have empty
// bodies; their reason goes to the request log only.
boost::asio::awaitable<http_server::Reply> handle(http_server::Request& request, const State& state);

}  // namespace varrow::api::http::get_logs
