#pragma once

#include <boost/asio/awaitable.hpp>

#include "config/api.hpp"
#include "db/pool.hpp"
#include "generic_error.hpp"
#include "result.hpp"

namespace varrow::api::http {

// The query API: GET "/logs" and GET "/apps". Completes only when the
// listening address cannot be resolved or bound.
boost::asio::awaitable<Result<void, GenericError>> start(db::PoolHandle pool, config::ApiConfig config);

}  // namespace varrow::api::http
