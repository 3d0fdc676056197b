#pragma once

#include "http/server.hpp"
#include "query/state.hpp"

namespace varrow::query {

// The query API with its routes and response step, not yet listening.
// Without tokens in `gate` every route is open.
http::Server<State> make_server(db::PoolHandle pool, auth::GateHandle gate = auth::Gate::open());

}  // namespace varrow::query
