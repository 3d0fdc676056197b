#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "feed/registry.hpp"

namespace varrow::feed {

// Serves monitoring clients on host:port for ever: binds the first resolved
// address that binds, starts one accept_connection task per client on a strand
// of its own, and binds again whenever binding or accepting fails. Never
// completes. `pool` serves the replay of clients that resume (see
// accept_connection).
boost::asio::awaitable<void> listen_for_monitoring_clients(std::string host, std::uint16_t port,
                                                           RegistryHandle registry, db::PoolHandle pool = nullptr);

}  // namespace varrow::feed
