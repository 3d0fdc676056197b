#pragma once

// Listening sockets of every server of the service (the HTTP servers and the
// WebSocket listener), and the text form of the addresses they log.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "model/generic_error.hpp"
#include "model/result.hpp"

namespace varrow {

// "127.0.0.1:8021", "[::1]:8021".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// Resolves `host` with the numeric `port` (a host name is looked up, with no
// address-configuration filter, so "localhost" gives the loopback addresses;
// an address literal is used as it is), then binds and listens on the first
// resolved address that can be bound. The error is the system's text of the
// resolve failure or of the last bind failure. Runs on the calling task's
// executor, which the acceptor uses.
boost::asio::awaitable<Result<boost::asio::ip::tcp::acceptor, GenericError>> bind_listening(std::string host,
                                                                                            std::string port);

// One Warn line when `acceptor` is bound beyond loopback and `guarded` is
// false: the listener then serves whoever reaches it. `address` is its text.
void warn_if_open_beyond_loopback(const boost::asio::ip::tcp::acceptor& acceptor, std::string_view address,
                                  bool guarded);

}  // namespace varrow
