#pragma once

#include <boost/asio/awaitable.hpp>

#include "feed/registry.hpp"
#include "model/log_record.hpp"
#include "platform/channel.hpp"

namespace varrow::feed {

// Sends every record taken off `records`, in channel order, to every client
// registered when its turn comes, as one WebSocket text message holding its
// direct JSON form. Completes when the record channel is closed and drained.
boost::asio::awaitable<void> broadcast_log_records(Receiver<LogRecord> records, RegistryHandle registry);

}  // namespace varrow::feed
