/*
 * Turns a histogram's separate bucket counts into running totals.
 */
#include "metrics/instruments.hpp"

namespace varrow::metrics {

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.bounds.assign(bounds_.begin(), bounds_.begin() + static_cast<std::ptrdiff_t>(bound_count_));
  std::uint64_t running = 0;
  // Goes one past the last bound for "+Inf": counts 2, 3, 1 become 2, 5, 6.
  for (std::size_t i = 0; i <= bound_count_; ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace varrow::metrics
