#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "query/state.hpp"

namespace varrow::query::get_logs {

// GET "/logs": the newest records passing the filters of the query string, as
// a JSON array. The query is checked whole before a pooled connection is
// taken, so a malformed request never occupies one. Error answers have empty
// bodies; their reason goes to the request log only.
boost::asio::awaitable<http::Reply> handle(http::Request& request, const State& state);

}  // namespace varrow::query::get_logs
