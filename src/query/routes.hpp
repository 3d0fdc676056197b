#pragma once

#include "http/server.hpp"
#include "query/state.hpp"

namespace varrow::query {

// The query API with its routes and response step, not yet listening.
http::Server<State> make_server(db::PoolHandle pool);

}  // namespace varrow::query
