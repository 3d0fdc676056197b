#pragma once

// What the shared live feed asks the database to learn how far it may send
// (see sequencer.hpp). Ids come from the table's sequence in the order they
// are taken, and a transaction takes its lock on log_records before it takes
// an id and keeps it until its rows are visible or gone. So, once a record
// with id N is visible, a transaction that may still commit an id below N is
// one that holds such a lock now: when those that hold one now have ended,
// every id up to N is visible or never will be. This relies on the sequence
// handing out one id at a time (no CACHE above 1, as sql/schema.sql makes it).
//
// Error contract: every function returns a db::Error for a failure of the
// store or the statement; none throws for what the server sends.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/port.hpp"
#include "model/result.hpp"

namespace varrow::feed::shared {

// The highest id stored (0 for an empty table).
boost::asio::awaitable<Result<std::int64_t, db::Error>> highest_stored_id(db::DbPort& store);

// The transactions (as virtual transaction ids) that hold a lock on
// log_records that inserting takes, other than the store's own session.
boost::asio::awaitable<Result<std::vector<std::string>, db::Error>> writing_transactions(db::DbPort& store);

// Returns once every transaction that writes into log_records now has ended,
// asking again every `pause`.
boost::asio::awaitable<Result<void, db::Error>> wait_for_writers(db::DbPort& store, std::chrono::milliseconds pause);

}  // namespace varrow::feed::shared
