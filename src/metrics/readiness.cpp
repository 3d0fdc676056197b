/*
 * Tracks start-up as bits: each condition sets its bit in progress_, and start-up is complete
 * while that equals required_. status() reports the first failing condition in a fixed order, so
 * an unreachable database hides a full backlog.
 */
#include "metrics/readiness.hpp"

#include <utility>

namespace varrow::metrics {

void Readiness::mark_database_answered() { add_progress(kDatabase); }

void Readiness::mark_listening(Listener listener) { add_progress(static_cast<std::uint32_t>(listener)); }

Readiness::Listener Readiness::expect_listener() {
  // The first call gives 32, the second 64, and the 27th 32 << 26, the top bit.
  const std::uint32_t bit = kFirstExpected << expected_.fetch_add(1, std::memory_order_relaxed);
  required_.fetch_or(bit, std::memory_order_relaxed);
  return static_cast<Listener>(bit);
}

bool Readiness::started() const {
  return progress_.load(std::memory_order_relaxed) == required_.load(std::memory_order_relaxed);
}

void Readiness::add_progress(std::uint32_t bits) {
  const std::uint32_t all = required_.load(std::memory_order_relaxed);
  const std::uint32_t before = progress_.fetch_or(bits, std::memory_order_acq_rel);
  // Only the call that adds the last missing bit goes on: with 30 required and 14 set, marking 16
  // completes it, and marking 16 again returns here.
  if (before == all || (before | bits) != all) return;
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mutex_);
    hook = std::move(hook_);
  }
  // Runs outside the lock, so the hook may itself call on_started.
  if (hook) hook();
}

void Readiness::set_database_reachable(bool reachable) { reachable_.store(reachable, std::memory_order_relaxed); }
void Readiness::set_stalled(bool stalled) { stalled_.store(stalled, std::memory_order_relaxed); }

void Readiness::set_backlog_source(std::function<bool()> full) {
  std::lock_guard lock(backlog_mutex_);
  backlog_source_ = std::move(full);
}

bool Readiness::backlog_full() const {
  // Held through the call, so the source must not call set_backlog_source.
  std::lock_guard lock(backlog_mutex_);
  return backlog_source_ && backlog_source_();
}

Readiness::Status Readiness::status() const {
  if (!started()) return {false, "starting"};
  if (!reachable_.load(std::memory_order_relaxed)) return {false, "database unreachable"};
  if (stalled_.load(std::memory_order_relaxed)) return {false, "storing stalled"};
  if (backlog_full()) return {false, "backlog full"};
  return {true, {}};
}

void Readiness::on_started(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex_);
  hook_ = std::move(hook);
}

Readiness& readiness() noexcept {
  static Readiness instance;
  return instance;
}

}  // namespace varrow::metrics
