#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/registry.hpp"

namespace varrow::api {

// "127.0.0.1:53122", or "[::1]:53122" for IPv6: the form of every log line
// and of the registry's keys.
std::string peer_address_text(const boost::asio::ip::tcp::endpoint& endpoint);

// One monitoring client, from the WebSocket handshake until it goes away:
// registered while open, sent every record offered to it, and everything it
// sends is read and discarded (the library answers pings and Close). A failed
// handshake or an unreadable peer address ends this task alone, reported on
// standard error. Run it on the socket's own strand: the reader, the writer and
// the closing of the connection all run there.
boost::asio::awaitable<void> accept_connection(boost::asio::ip::tcp::socket socket, RegistryHandle registry);

}  // namespace varrow::api
