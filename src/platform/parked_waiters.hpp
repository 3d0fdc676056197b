#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/execution_context.hpp>

namespace varrow {

// Something that holds completion handlers of waiting tasks (a channel's
// parked receive, a pool's waiting borrowers). A waiter's handler owns the
// waiting task, whose frame owns a handle on the holder, which owns the
// waiter: a cycle that only completing or destroying the handler breaks.
class WaiterHolder {
 public:
  virtual ~WaiterHolder() = default;
  // Destroys, without calling them, the waiters whose executor belongs to `context`.
  virtual void drop_waiters(boost::asio::execution_context& context) = 0;
};

// Destroys a context's parked waiters when the context shuts down, as Asio
// does with the handlers it holds itself, so that tearing down a runtime frees
// the tasks that wait on channels and pools.
class ParkedWaiters final : public boost::asio::execution_context::service {
 public:
  using key_type = ParkedWaiters;
  static inline boost::asio::execution_context::id id;

  explicit ParkedWaiters(boost::asio::execution_context& context) : service(context), context_(context) {}

  // A holder is known once, however often its tasks park: the list stays as
  // long as the number of live holders, not of waits.
  void park(std::weak_ptr<WaiterHolder> holder) {
    std::lock_guard lock(mutex_);
    std::erase_if(holders_, [](const auto& h) { return h.expired(); });
    for (const auto& known : holders_) {
      if (!known.owner_before(holder) && !holder.owner_before(known)) return;
    }
    holders_.push_back(std::move(holder));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<WaiterHolder>> holders;
    {
      std::lock_guard lock(mutex_);
      holders.swap(holders_);
    }
    for (auto& weak : holders) {
      if (auto holder = weak.lock()) holder->drop_waiters(context_);
    }
  }

  boost::asio::execution_context& context_;
  std::mutex mutex_;  // guards holders_
  std::vector<std::weak_ptr<WaiterHolder>> holders_;
};

}  // namespace varrow
