#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "auth/gate.hpp"
#include "db/pool.hpp"
#include "feed/registry.hpp"
#include "tls/handle.hpp"

namespace varrow::feed {

// The most stored records one connection replays before it is closed with
// kReplayLimitCloseCode; the client then resumes after the last one it got,
// or pages back with the listing.
inline constexpr std::size_t kReplayLimit = 10000;
inline constexpr std::uint16_t kReplayLimitCloseCode = 4000;

// One monitoring client, from the WebSocket handshake until it goes away:
// registered while open, sent every record offered to it, and everything it
// sends is read and discarded (the library answers pings and Close). A failed
// handshake or an unreadable peer address ends this task alone, reported on
// standard error. Run it on the socket's own strand: the reader, the writer and
// the closing of the connection all run there.
//
// The query string of the upgrade request may ask for less (the listing's
// filters and min_level, see FeedFilter) and for the stored records after an
// id first (after_id, replayed from `pool` oldest first, then the live ones,
// none missing and none twice). One that does not decode is answered 400 and
// nothing is registered. Without a pool, after_id is refused the same way.
//
// With tokens in `gate` the upgrade needs one with the read scope, in
// Authorization or offered as the subprotocol auth::bearer_protocol(token)
// beside auth::kFeedProtocol (the only protocol the answer names); a
// refused upgrade is answered 401 or 403 and nothing is registered. With
// `tls`, the TLS handshake comes first, and a verified client certificate's
// name stands for the token of that name.
boost::asio::awaitable<void> accept_connection(boost::asio::ip::tcp::socket socket, RegistryHandle registry,
                                               db::PoolHandle pool = nullptr,
                                               auth::GateHandle gate = auth::Gate::open(),
                                               tls::ServerContextHandle tls = nullptr);

}  // namespace varrow::feed
