#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/gate.hpp"
#include "db/pool.hpp"
#include "feed/registry.hpp"
#include "tls/handle.hpp"

namespace varrow::feed {

// Serves monitoring clients on host:port for ever: binds the first resolved
// address that binds, starts one accept_connection task per client on a strand
// of its own, and binds again whenever binding or accepting fails. Never
// completes. `pool` serves the replay of clients that resume (see
// accept_connection).
// `gate` decides who may watch (see accept_connection); with `tls` every
// client speaks TLS, with the context current at its accept.
boost::asio::awaitable<void> listen_for_monitoring_clients(std::string host, std::uint16_t port,
                                                           RegistryHandle registry, db::PoolHandle pool = nullptr,
                                                           auth::GateHandle gate = auth::Gate::open(),
                                                           tls::ServerContextHandle tls = nullptr);

}  // namespace varrow::feed
