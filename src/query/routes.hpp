#pragma once

#include "api/http/state.hpp"
#include "http_server/server.hpp"

namespace varrow::api::http {

// The query API with its routes and response step, not yet listening.
http_server::Server<State> make_server(db::PoolHandle pool);

}  // namespace varrow::api::http
