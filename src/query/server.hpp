#pragma once

#include <boost/asio/awaitable.hpp>

#include "config/api.hpp"
#include "db/pool.hpp"
#include "model/generic_error.hpp"
#include "model/result.hpp"

namespace varrow::query {

// The query API: GET "/logs" and GET "/apps". Completes only when the
// listening address cannot be resolved or bound.
boost::asio::awaitable<Result<void, GenericError>> start(db::PoolHandle pool, config::ApiConfig config);

}  // namespace varrow::query
