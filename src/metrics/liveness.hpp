#pragma once

// The storage pipeline's sign of life for the service manager's watchdog.
// The pipeline beats on every pass of its loop and says when it waits for
// input; a pipeline that neither waits for input nor beats for a whole
// check period is stuck, and the watchdog pings stop. Relaxed atomics: no
// lock, no I/O on the pipeline's side.

#include <atomic>
#include <cstdint>

namespace varrow::metrics {

class Liveness {
 public:
  void beat() noexcept { beats_.fetch_add(1, std::memory_order_relaxed); }
  void set_waiting_for_input(bool waiting) noexcept { waiting_.store(waiting, std::memory_order_relaxed); }

  // For the one pinger: whether the pipeline waited for input or beat since
  // the previous call.
  bool alive_since_last_check() noexcept {
    const std::uint64_t now = beats_.load(std::memory_order_relaxed);
    const bool moved = now != last_checked_;
    last_checked_ = now;
    return moved || waiting_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t> beats_{0};
  // Until the pipeline says otherwise it counts as waiting, so a pipeline
  // that never reports keeps the pings going.
  std::atomic<bool> waiting_{true};
  std::uint64_t last_checked_ = 0;  // the pinger's own
};

Liveness& liveness() noexcept;

}  // namespace varrow::metrics
