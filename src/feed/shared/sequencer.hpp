#pragma once

// The order of the live feed shared by several instances, as a state machine
// without I/O (the feed task drives it; see shared_feed.hpp).
//
// Ids are taken from the table's sequence when a row is inserted and become
// visible when its transaction commits, so with several instances storing at
// once a record can arrive after one with a higher id. The feed therefore
// sends records in id order only: a record waits here until the horizon has
// passed it, that is until every transaction that could still commit a lower
// id has ended, and the ids below it that no copy arrived for were read from
// the database. Each record is then sent once: a second copy (the one that
// comes back over NATS, the one also read from the database) is dropped by id.
//
// The horizon is what the feed task learned from the database; everything up
// to it has been released, and a resuming client can take it as the end of
// what the database holds in full.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "model/log_record.hpp"

namespace varrow::feed::shared {

class Sequencer {
 public:
  // Until then records are kept, and those at or below `horizon` are dropped
  // then: nobody was sent anything yet, and the database has them all.
  void start_at(std::int64_t horizon);
  bool started() const { return horizon_.has_value(); }
  std::optional<std::int64_t> horizon() const { return horizon_; }

  // Keeps a record to send once the horizon passes it; false when it is a
  // copy (its id was seen or released already) and was dropped.
  bool add(LogRecord record);

  // The highest id waiting above the horizon, if any: what the next round
  // would move the horizon to.
  std::optional<std::int64_t> highest_waiting() const;

  // The ids from just above the horizon through `through` that no record is
  // kept for: still on their way, or never committed.
  std::size_t missing_through(std::int64_t through) const;
  // The first of them, to read the database from there.
  std::optional<std::int64_t> first_missing_through(std::int64_t through) const;

  // Forgets the records above `id`; gives how many there were.
  std::size_t drop_above(std::int64_t id);

  // Moves the horizon to `through` (never back) and gives the records up to
  // it, in id order.
  std::vector<LogRecord> release_through(std::int64_t through);

  std::size_t waiting() const { return waiting_.size(); }

 private:
  std::optional<std::int64_t> horizon_;
  std::map<std::int64_t, LogRecord> waiting_;
};

}  // namespace varrow::feed::shared
