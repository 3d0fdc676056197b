#pragma once

#include <boost/asio/awaitable.hpp>

#include "channel.hpp"
#include "config/api.hpp"
#include "db/pool.hpp"
#include "log_record.hpp"

namespace varrow::api {

// The API task: starts the record broadcaster and the query API server, then
// serves WebSocket monitoring clients for ever. Never completes. The listings
// borrow from `listing` (which may be a replica); the live feed's replay from
// `primary`, since a replica may not yet hold a record the feed has sent.
boost::asio::awaitable<void> run(config::ApiConfig config, db::PoolHandle listing, db::PoolHandle primary,
                                 Receiver<LogRecord> records);

}  // namespace varrow::api
