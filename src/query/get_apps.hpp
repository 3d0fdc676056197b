#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "query/state.hpp"

namespace varrow::query::get_apps {

// GET "/apps": the distinct application names as a JSON array of strings, in
// the store's order. The query string is ignored.
boost::asio::awaitable<http::Reply> handle(http::Request& request, const State& state);

}  // namespace varrow::query::get_apps
