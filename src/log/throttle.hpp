#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace varrow::log {

// Counts events that would flood the console one line each, and says when a
// line summing them up is due: at most one per interval. Safe from any thread;
// costs one relaxed add per event while no line is due.
class ThrottledCount {
 public:
  explicit ThrottledCount(std::chrono::steady_clock::duration interval = std::chrono::seconds(1))
      : interval_(interval.count()) {}

  // Counts one event. Returns the events counted since the last line when a
  // line is due now (the caller logs it), else 0.
  std::uint64_t note() {
    count_.fetch_add(1, std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto last = last_line_.load(std::memory_order_relaxed);
    if (now - last < interval_) return 0;
    if (!last_line_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return 0;
    return count_.exchange(0, std::memory_order_relaxed);
  }

 private:
  const std::chrono::steady_clock::rep interval_;
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::chrono::steady_clock::rep> last_line_{std::chrono::steady_clock::rep{0} - interval_};
};

}  // namespace varrow::log
