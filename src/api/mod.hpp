#pragma once

#include <boost/asio/awaitable.hpp>

#include "channel.hpp"
#include "config/api.hpp"
#include "db/pool.hpp"
#include "log_record.hpp"

namespace varrow::api {

// The API task: starts the record broadcaster and the query API server, then
// serves WebSocket monitoring clients for ever. Never completes.
boost::asio::awaitable<void> run(config::ApiConfig config, db::PoolHandle pool, Receiver<LogRecord> records);

}  // namespace varrow::api
