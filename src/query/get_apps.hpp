#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/http/state.hpp"
#include "http_server/message.hpp"

namespace varrow::api::http::get_apps {

// GET "/apps": the distinct application names as a JSON array of strings, in
// the store's order. The query string is ignored.
boost::asio::awaitable<http_server::Reply> handle(http_server::Request& request, const State& state);

}  // namespace varrow::api::http::get_apps
