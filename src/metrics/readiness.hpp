#pragma once

// Whether the service should be sent work: start-up finished (the database
// answered and every listener is bound) and storing is going on. The modules
// that know a condition set it; the admin listener's /ready and the service
// manager's notification read it. Setting and reading are relaxed atomic
// operations: no lock, no I/O.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

namespace varrow::metrics {

class Readiness {
 public:
  // The listeners that start-up waits for.
  enum class Listener : std::uint8_t { Ingestion = 1, Queries = 2, Monitoring = 4, Admin = 8, Syslog = 32 };

  // Adds a listener that start-up waits for beside the four that are always
  // there; call before start-up begins.
  void expect(Listener listener);

  void mark_database_answered();
  void mark_listening(Listener listener);
  bool started() const;

  void set_database_reachable(bool reachable);
  void set_stalled(bool stalled);
  void set_backlog_full(bool full);

  struct Status {
    bool ready;
    std::string_view reason;  // why not: "starting", "database unreachable", "storing stalled", "backlog full"
  };
  Status status() const;

  // Called once, on the thread that completes start-up. Set it before
  // start-up begins.
  void on_started(std::function<void()> hook);

 private:
  static constexpr std::uint8_t kDatabase = 16;
  static constexpr std::uint8_t kAlways = 1 | 2 | 4 | 8 | kDatabase;

  void add_progress(std::uint8_t bits);

  std::atomic<std::uint8_t> required_{kAlways};
  std::atomic<std::uint8_t> progress_{0};
  std::atomic<bool> reachable_{true};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> backlog_full_{false};
  std::mutex hook_mutex_;  // guards hook_ against a late on_started
  std::function<void()> hook_;
};

Readiness& readiness() noexcept;

}  // namespace varrow::metrics
