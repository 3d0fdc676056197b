#pragma once

// The orderly stop, in two stages that every part taking work from outside
// hears of: first intake stops (listeners close, NATS unsubscribes) while
// what was accepted is still stored; then, just before the process exits,
// the live connections are closed politely.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace varrow {

class StopSource {
 public:
  // Withdraws its callback when destroyed; movable, not copyable.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class StopSource;
    Registration(StopSource* source, std::uint64_t id) : source_(source), id_(id) {}
    StopSource* source_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Each callback runs once, on the thread that enters the stage, or at once
  // on the caller's thread when the stage has begun already. Callbacks must
  // only schedule work (post to an executor, close a queue), never wait.
  [[nodiscard]] Registration on_intake_stop(std::function<void()> callback);
  [[nodiscard]] Registration on_exit(std::function<void()> callback);

  void stop_intake();
  void exit();
  bool intake_stopped() const;

  // Work that the exit should wait for (a close frame on its way), held while
  // the token lives.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(StopSource& source);
    Hold(Hold&& other) noexcept : source_(std::exchange(other.source_, nullptr)) {}
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { reset(); }
    void reset();

   private:
    StopSource* source_ = nullptr;
  };
  std::size_t holds() const { return holds_.load(std::memory_order_acquire); }

 private:
  enum class Stage : std::uint8_t { Running, IntakeStopped, Exiting };
  Registration add(Stage stage, std::function<void()> callback);
  void enter(Stage stage);
  void remove(std::uint64_t id);

  mutable std::mutex mutex_;  // guards the members below; never held across a callback
  Stage stage_ = Stage::Running;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::pair<Stage, std::function<void()>>> callbacks_;
  std::atomic<std::size_t> holds_{0};
};

// The process's own, told by the signal handler of main.
StopSource& process_stop();

}  // namespace varrow
