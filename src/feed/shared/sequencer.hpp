#pragma once

// The order of the live feed shared by several instances, as a state machine
// without I/O (the feed task drives it; see shared_feed.hpp).
//
// Ids are taken from the table's sequence when a row is inserted and become
// visible when its transaction commits, so with several instances storing at
// once a record can arrive after one with a higher id. The feed therefore
// sends records in id order only: a record waits here until the horizon has
// passed it, that is until every id below it is known to be visible or never
// to be. Every record that arrives here is visible (it was committed before
// it was published, or read from the database), so the horizon moves on by
// itself as far as the ids run without a hole. A hole that stays open is
// another instance's group still on its way, a writer that does not publish,
// or ids that never committed: only the database can tell those apart, and
// the feed asks it once the hole is older than a short bound.
//
// Records arrive in batches (one message, one page of the database), each
// kept as it came: the work here is per batch, and per record only where
// batches of several instances interleave. Each record is sent once: a
// second copy (from the database and from NATS, say) is dropped by id.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "feed/registry.hpp"

namespace varrow::feed::shared {

using Clock = std::chrono::steady_clock;

// Records that arrived together, ascending ids, with what keeps their texts
// (and records, where there are some) alive.
struct Batch {
  std::shared_ptr<const void> keep;
  std::vector<TextRecord> records;
  Clock::time_point arrived;
};

// What a release gives: the records in id order, valid while `keep` lives.
struct Released {
  std::vector<TextRecord> records;
  std::vector<std::shared_ptr<const void>> keep;
};

class Sequencer {
 public:
  // Until then records are kept, and those at or below `horizon` are dropped
  // then: nobody was sent anything yet, and the database has them all.
  void start_at(std::int64_t horizon);
  bool started() const { return horizon_.has_value(); }
  std::optional<std::int64_t> horizon() const { return horizon_; }

  // Keeps the batch's records above the horizon until it passes them. A
  // batch's ids must ascend (the readers of messages see to it).
  void add(Batch batch);

  // Moves the horizon over every id just above it that a record is kept
  // for, and gives those records.
  Released release_ready();
  // Moves the horizon to `through` (never back): the ids up to it that no
  // record is kept for are known never to commit. Gives the kept records up
  // to it, in id order.
  Released release_through(std::int64_t through);

  // Whether ids are missing above the horizon below a record kept (after
  // release_ready, that is whether anything waits), and since when: the
  // arrival of the oldest batch still waiting.
  std::optional<Clock::time_point> hole_since() const;
  // The highest id waiting, if any.
  std::optional<std::int64_t> highest_waiting() const;
  // Forgets the records above `id`; gives how many there were.
  std::size_t drop_above(std::int64_t id);

  std::size_t waiting() const;
  std::size_t batches() const { return waiting_.size(); }

 private:
  struct Pending {
    Batch batch;
    std::size_t next = 0;  // the first record not yet released or dropped
  };
  // By the id of each batch's next record, then the order of arrival.
  using Key = std::pair<std::int64_t, std::uint64_t>;

  void keep(Pending pending);
  Released release(std::optional<std::int64_t> through);

  std::optional<std::int64_t> horizon_;
  std::map<Key, Pending> waiting_;
  std::uint64_t arrivals_ = 0;
};

}  // namespace varrow::feed::shared
