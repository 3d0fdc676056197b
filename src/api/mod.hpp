#pragma once

#include <boost/asio/awaitable.hpp>

#include "channel.hpp"
#include "config/api.hpp"
#include "config/nats.hpp"
#include "db/pool.hpp"
#include "log_record.hpp"

namespace varrow::api {

// The API task: starts the record broadcaster and the query API server, then
// serves WebSocket monitoring clients for ever. Never completes. With
// `api.feed: nats` the broadcaster is the feed shared with the other
// instances over the NATS server of `nats`; `pool` must then reach the
// primary database (the feed learns there which records are complete).
boost::asio::awaitable<void> run(config::ApiConfig config, db::PoolHandle pool, Receiver<LogRecord> records,
                                 config::NatsConfig nats);

}  // namespace varrow::api
