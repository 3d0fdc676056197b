#pragma once

#include <boost/asio/awaitable.hpp>

#include "auth/gate.hpp"
#include "config/api.hpp"
#include "config/nats.hpp"
#include "db/pool.hpp"
#include "model/log_record.hpp"
#include "platform/channel.hpp"
#include "tls/handle.hpp"

namespace varrow::api {

// The API task: starts the record broadcaster and the query API server, then
// serves WebSocket monitoring clients for ever. Never completes. The listings
// borrow from `listing` (which may be a replica); the live feed's replay from
// `primary`, since a replica may not yet hold a record the feed has sent.
// With `api.feed: nats` the broadcaster is the feed shared with the other
// instances over the NATS server of `nats`, which learns from `primary` too
// which records are complete.
// `gate` decides who may read, on the query API and the feed alike.
boost::asio::awaitable<void> run(config::ApiConfig config, db::PoolHandle listing, db::PoolHandle primary,
                                 Receiver<LogRecord> records, config::NatsConfig nats,
                                 auth::GateHandle gate = auth::Gate::open(), tls::ServerContextHandle tls = nullptr);

}  // namespace varrow::api
