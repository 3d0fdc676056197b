#pragma once

#include <boost/asio/awaitable.hpp>

#include "auth/gate.hpp"
#include "config/api.hpp"
#include "db/pool.hpp"
#include "model/generic_error.hpp"
#include "model/result.hpp"
#include "tls/handle.hpp"

namespace varrow::query {

// The query API: GET "/logs", GET "/volume" and GET "/apps", each needing a
// token with the read scope when `gate` has tokens. Completes only when the
// listening address cannot be resolved or bound.
boost::asio::awaitable<Result<void, GenericError>> start(db::PoolHandle pool, config::ApiConfig config,
                                                         auth::GateHandle gate = auth::Gate::open(),
                                                         tls::ServerContextHandle tls = nullptr);

}  // namespace varrow::query
