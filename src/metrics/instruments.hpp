#pragma once

// The counting instruments that hot paths touch. Each update is one relaxed
// atomic operation on a cache line of its own: no lock, no ordering with any
// other memory, and no false sharing between instruments updated by
// different threads. A scrape reads them with relaxed loads too, so it sees
// each value on its own, not a snapshot of all of them at one instant.
//
// Built with VARROW_METRICS=0 every update compiles to nothing (the values
// stay 0), for measuring what counting costs.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#ifndef VARROW_METRICS
#define VARROW_METRICS 1
#endif

namespace varrow::metrics {

inline constexpr bool kCounting = VARROW_METRICS != 0;

// Only ever goes up.
class alignas(64) Counter {
 public:
  void inc(std::uint64_t n = 1) noexcept {
    if constexpr (kCounting) value_.fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Goes up and down, or is set.
class alignas(64) Gauge {
 public:
  void add(std::int64_t n = 1) noexcept {
    if constexpr (kCounting) value_.fetch_add(n, std::memory_order_relaxed);
  }
  void sub(std::int64_t n = 1) noexcept {
    if constexpr (kCounting) value_.fetch_sub(n, std::memory_order_relaxed);
  }
  void set(std::int64_t n) noexcept {
    if constexpr (kCounting) value_.store(n, std::memory_order_relaxed);
  }
  std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Observations counted into buckets with fixed upper bounds, plus their sum.
// Each bucket counts only the observations that fall into it; the exposition
// makes them cumulative and derives the total count from them, so the
// buckets, "+Inf" and the count always agree with each other.
class Histogram {
 public:
  static constexpr std::size_t kMaxBounds = 16;

  // `bounds` ascending; at most kMaxBounds of them.
  constexpr Histogram(std::initializer_list<double> bounds) noexcept
      : bound_count_(bounds.size() < kMaxBounds ? bounds.size() : kMaxBounds) {
    std::size_t i = 0;
    for (double bound : bounds) {
      if (i == bound_count_) break;
      bounds_[i++] = bound;
    }
  }

  void observe(double value) noexcept {
    if constexpr (kCounting) {
      std::size_t i = 0;
      while (i < bound_count_ && value > bounds_[i]) ++i;
      buckets_[i].fetch_add(1, std::memory_order_relaxed);
      sum_.fetch_add(value, std::memory_order_relaxed);
    }
  }

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<std::uint64_t> cumulative;  // one per bound, then the "+Inf" bucket
    double sum = 0;
    std::uint64_t count() const { return cumulative.empty() ? 0 : cumulative.back(); }
  };
  Snapshot snapshot() const;

 private:
  std::array<double, kMaxBounds> bounds_{};
  std::size_t bound_count_ = 0;
  alignas(64) std::array<std::atomic<std::uint64_t>, kMaxBounds + 1> buckets_{};
  alignas(64) std::atomic<double> sum_{0};
};

}  // namespace varrow::metrics
