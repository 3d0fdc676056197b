#pragma once

// The operators' listener: GET /health, GET /ready and GET /metrics, and the
// GET routes other modules mount beside them. It has no response step of its
// own (each answer sets its content type) and logs no request lines: it is
// polled by machines.

#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/admin.hpp"
#include "http/routes.hpp"
#include "tls/handle.hpp"

namespace varrow::admin {

// Adds routes to the admin listener; called once, before it listens. Mounted
// routes are matched after /health, /ready and /metrics and before the
// fallback that answers any other GET with 404.
using Mount = std::function<void(http::Routes&)>;

// With tokens in `gate`, every route but /health, /ready and the routes
// mounted open needs a token with the admin scope (the fallback too, so a
// route added later is guarded).
std::shared_ptr<const http::Routes> make_routes(const std::vector<Mount>& mounts,
                                                auth::GateHandle gate = auth::Gate::open());

// Listens on admin.host:admin.port, marks the admin listener bound for
// readiness and serves for ever. A failure to resolve or bind is logged at
// Error and ends the task; the service goes on without it (and never
// reports itself started).
boost::asio::awaitable<void> run(config::AdminConfig config, std::vector<Mount> mounts,
                                 auth::GateHandle gate = auth::Gate::open(), tls::ServerContextHandle tls = nullptr);

}  // namespace varrow::admin
