#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/registry.hpp"
#include "channel.hpp"
#include "log_record.hpp"

namespace varrow::api {

// Sends every record taken off `records`, in channel order, to every client
// registered when its turn comes, as one WebSocket text message holding its
// direct JSON form. Completes when the record channel is closed and drained.
boost::asio::awaitable<void> broadcast_log_records(Receiver<LogRecord> records, RegistryHandle registry);

}  // namespace varrow::api
