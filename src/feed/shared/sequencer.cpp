#include "feed/shared/sequencer.hpp"

#include <iterator>
#include <utility>

namespace varrow::feed::shared {

void Sequencer::start_at(std::int64_t horizon) {
  if (horizon_) return;
  horizon_ = horizon;
  waiting_.erase(waiting_.begin(), waiting_.upper_bound(horizon));
}

bool Sequencer::add(LogRecord record) {
  if (horizon_ && record.id <= *horizon_) return false;
  const std::int64_t id = record.id;
  return waiting_.try_emplace(id, std::move(record)).second;
}

std::optional<std::int64_t> Sequencer::highest_waiting() const {
  if (waiting_.empty()) return std::nullopt;
  return waiting_.rbegin()->first;
}

std::size_t Sequencer::missing_through(std::int64_t through) const {
  if (!horizon_ || through <= *horizon_) return 0;
  const auto held = static_cast<std::int64_t>(
      std::distance(waiting_.begin(), waiting_.upper_bound(through)));
  return static_cast<std::size_t>(through - *horizon_ - held);
}

std::optional<std::int64_t> Sequencer::first_missing_through(std::int64_t through) const {
  if (!horizon_) return std::nullopt;
  std::int64_t expected = *horizon_ + 1;
  for (auto it = waiting_.begin(); it != waiting_.end() && expected <= through; ++it, ++expected) {
    if (it->first != expected) return expected;
  }
  if (expected <= through) return expected;
  return std::nullopt;
}

std::size_t Sequencer::drop_above(std::int64_t id) {
  const auto first = waiting_.upper_bound(id);
  const auto count = static_cast<std::size_t>(std::distance(first, waiting_.end()));
  waiting_.erase(first, waiting_.end());
  return count;
}

std::vector<LogRecord> Sequencer::release_through(std::int64_t through) {
  std::vector<LogRecord> released;
  if (horizon_ && through <= *horizon_) return released;
  const auto end = waiting_.upper_bound(through);
  for (auto it = waiting_.begin(); it != end; ++it) released.push_back(std::move(it->second));
  waiting_.erase(waiting_.begin(), end);
  horizon_ = through;
  return released;
}

}  // namespace varrow::feed::shared
