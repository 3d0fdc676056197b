#pragma once

// Whether the service should be sent work: start-up finished (the database
// answered and every listener is bound) and storing is going on. The modules
// that know a condition set it, or are handed a callback that sets it; the
// admin listener's /ready and the service manager's notification read it.
// Setting and reading are relaxed atomic operations, no I/O; only the
// backlog's source is called under a lock, when the status is read.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

namespace varrow::metrics {

class Readiness {
 public:
  // The listeners that start-up always waits for; an ingestion adapter's
  // comes from expect_listener.
  enum class Listener : std::uint32_t { Queries = 2, Monitoring = 4, Admin = 8 };

  // A listener that start-up waits for beside the fixed ones (an ingestion
  // adapter's), to be marked with mark_listening; call before start-up
  // begins, at most 27 times.
  Listener expect_listener();

  void mark_database_answered();
  void mark_listening(Listener listener);
  bool started() const;

  void set_database_reachable(bool reachable);
  void set_stalled(bool stalled);
  // Asked at each reading of the status whether the request backlog is at its
  // bound; it must be safe to call from any thread. nullptr removes it.
  void set_backlog_source(std::function<bool()> full);

  struct Status {
    bool ready;
    std::string_view reason;  // why not: "starting", "database unreachable", "storing stalled", "backlog full"
  };
  Status status() const;

  // Called once, on the thread that completes start-up. Set it before
  // start-up begins.
  void on_started(std::function<void()> hook);

 private:
  static constexpr std::uint32_t kDatabase = 16;
  static constexpr std::uint32_t kAlways = 2 | 4 | 8 | kDatabase;
  static constexpr std::uint32_t kFirstExpected = 32;

  void add_progress(std::uint32_t bits);
  bool backlog_full() const;

  std::atomic<std::uint32_t> required_{kAlways};
  std::atomic<std::uint32_t> progress_{0};
  std::atomic<std::uint32_t> expected_{0};  // listeners handed out by expect_listener
  std::atomic<bool> reachable_{true};
  std::atomic<bool> stalled_{false};
  std::mutex hook_mutex_;  // guards hook_ against a late on_started
  std::function<void()> hook_;
  mutable std::mutex backlog_mutex_;  // guards backlog_source_; never taken on a hot path
  std::function<bool()> backlog_source_;
};

Readiness& readiness() noexcept;

}  // namespace varrow::metrics
