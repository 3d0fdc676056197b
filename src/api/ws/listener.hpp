#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/registry.hpp"

namespace varrow::api {

// Serves monitoring clients on host:port for ever: binds the first resolved
// address that binds, starts one accept_connection task per client on a strand
// of its own, and binds again whenever binding or accepting fails. Never
// completes.
boost::asio::awaitable<void> listen_for_monitoring_clients(std::string host, std::uint16_t port,
                                                           RegistryHandle registry);

}  // namespace varrow::api
