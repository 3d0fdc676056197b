/*
 * Merges batches of records into one stream of ascending ids. Batches wait in a map sorted by the
 * id of their next unsent record; a release takes the first, sends from it as far as the horizon
 * and the next batch's start allow, and files the rest again. Until `start_at` sets the horizon,
 * batches only collect and a release gives nothing.
 */
#include "feed/shared/sequencer.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

namespace varrow::feed::shared {

void Sequencer::keep(Pending pending) {
  const auto& records = pending.batch.records;
  if (horizon_) {
    while (pending.next < records.size() && records[pending.next].id <= *horizon_) ++pending.next;
  }
  if (pending.next >= records.size()) return;
  // The arrival number keeps keys distinct, so two batches starting at the same id both stay.
  const Key key{records[pending.next].id, arrivals_++};
  waiting_.emplace(key, std::move(pending));
}

void Sequencer::start_at(std::int64_t horizon) {
  if (horizon_) return;
  horizon_ = horizon;
  std::map<Key, Pending> kept;
  // Swapped out first because `keep` inserts into `waiting_` during the loop.
  kept.swap(waiting_);
  for (auto& [key, pending] : kept) keep(std::move(pending));
}

void Sequencer::add(Batch batch) {
  if (batch.records.empty()) return;
  keep(Pending{std::move(batch), 0});
}

Released Sequencer::release_ready() { return release(std::nullopt); }

Released Sequencer::release_through(std::int64_t through) { return release(through); }

// With horizon 4 and batches {5, 7} and {6, 8}, the ids go out as 5, 6, 7, 8, switching batch each
// time. With {5, 7} alone, 7 stays until 6 arrives or `through` reaches 7.
Released Sequencer::release(std::optional<std::int64_t> through) {
  Released out;
  if (!horizon_) return out;
  std::int64_t& horizon = *horizon_;
  auto passes = [&](std::int64_t id) { return id == horizon + 1 || (through && id <= *through); };
  while (!waiting_.empty()) {
    auto first = waiting_.begin();
    if (first->first.first > horizon && !passes(first->first.first)) break;
    // A batch goes on alone only up to where the next one begins: past it
    // the two interleave, and the lower id goes first.
    const auto second = std::next(first);
    const std::int64_t limit =
        second == waiting_.end() ? std::numeric_limits<std::int64_t>::max() : second->first.first;
    auto node = waiting_.extract(first);
    Pending& pending = node.mapped();
    const auto& records = pending.batch.records;
    bool took = false;
    while (pending.next < records.size()) {
      const TextRecord& record = records[pending.next];
      if (record.id <= horizon) {  // a copy of one released already
        ++pending.next;
        continue;
      }
      if (!passes(record.id) || record.id > limit) break;
      out.records.push_back(record);
      horizon = record.id;
      took = true;
      ++pending.next;
    }
    if (took) out.keep.push_back(pending.batch.keep);
    if (pending.next < records.size()) {
      node.key() = Key{records[pending.next].id, arrivals_++};
      waiting_.insert(std::move(node));
    }
  }
  // With horizon 4, only 6 kept and `through` 9, 6 has gone out above and the horizon now jumps to
  // 9.
  if (through && *through > horizon) {
    horizon = *through;
    // What is left below the new horizon are copies.
    while (!waiting_.empty() && waiting_.begin()->first.first <= horizon) {
      auto node = waiting_.extract(waiting_.begin());
      keep(std::move(node.mapped()));
    }
  }
  return out;
}

std::optional<Clock::time_point> Sequencer::hole_since() const {
  std::optional<Clock::time_point> since;
  // The map is sorted by id, not by time, so every batch is looked at. One filed again keeps its
  // first arrival time.
  for (const auto& [key, pending] : waiting_) {
    if (!since || pending.batch.arrived < *since) since = pending.batch.arrived;
  }
  return since;
}

std::optional<std::int64_t> Sequencer::highest_waiting() const {
  std::optional<std::int64_t> highest;
  for (const auto& [key, pending] : waiting_) {
    // The last map key would not do: {5, 90} sorts before {8, 9}, yet holds the highest id.
    const std::int64_t last = pending.batch.records.back().id;
    if (!highest || last > *highest) highest = last;
  }
  return highest;
}

std::size_t Sequencer::drop_above(std::int64_t id) {
  std::size_t dropped = 0;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    auto& records = it->second.batch.records;
    const auto cut = std::upper_bound(records.begin() + static_cast<std::ptrdiff_t>(it->second.next), records.end(), id,
                                      [](std::int64_t value, const TextRecord& r) { return value < r.id; });
    dropped += static_cast<std::size_t>(std::distance(cut, records.end()));
    records.erase(cut, records.end());
    // Nothing unsent is left. Otherwise the next record is unchanged, so the map key still fits.
    if (it->second.next >= records.size()) {
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

std::size_t Sequencer::waiting() const {
  std::size_t count = 0;
  for (const auto& [key, pending] : waiting_) count += pending.batch.records.size() - pending.next;
  return count;
}

}  // namespace varrow::feed::shared
