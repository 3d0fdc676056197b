#pragma once

// A pool of stores over a manager that makes them (create) and vets an idle
// one before it is lent again (recycle). The counting of slots and the
// waiting line are a plain state machine under one mutex, free of I/O; the
// coroutine in AsyncPool::get only performs what it decides.
//
// Manager requirements:
//   using Object = ...;  // derived from db::DbPort
//   boost::asio::awaitable<Result<std::unique_ptr<Object>, E>> create() const;
//   Result<void, std::string> recycle(Object&) const;  // no I/O, no waiting

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/pool.hpp"

namespace varrow::db {

template <class T>
class PoolSlots;

// The right to hold one of the pool's objects: while a Slot lives it counts
// toward the maximum. It may come with an idle object to try first.
// Destroying it gives the slot back (an object still in it goes back idle).
template <class T>
class Slot {
 public:
  Slot() = default;
  Slot(Slot&&) noexcept = default;
  Slot& operator=(Slot&& other) noexcept {
    if (this != &other) {
      give_back();
      owner_ = std::move(other.owner_);
      object_ = std::move(other.object_);
    }
    return *this;
  }
  ~Slot() { give_back(); }

  // The idle object that came with the slot, if any.
  std::unique_ptr<T> take_object() { return std::move(object_); }

  // Hands the slot over to an object about to be lent: from now on the
  // caller answers for giving it back, through the owner's release().
  std::shared_ptr<PoolSlots<T>> keep() {
    object_.reset();
    return std::move(owner_);
  }

 private:
  friend class PoolSlots<T>;
  Slot(std::shared_ptr<PoolSlots<T>> owner, std::unique_ptr<T> object)
      : owner_(std::move(owner)), object_(std::move(object)) {}

  void give_back() {
    if (auto owner = std::move(owner_)) owner->release(std::move(object_));
  }

  std::shared_ptr<PoolSlots<T>> owner_;
  std::unique_ptr<T> object_;
};

// The slots, the idle objects and the waiting line. Thread-safe: borrowers
// and returners may be on any thread. A waiter is always completed through a
// post to its own executor, never inline on the thread that frees a slot.
template <class T>
class PoolSlots : public std::enable_shared_from_this<PoolSlots<T>> {
 public:
  explicit PoolSlots(std::size_t max_size) : max_size_(max_size) {}

  PoolSlots(const PoolSlots&) = delete;
  PoolSlots& operator=(const PoolSlots&) = delete;

  // A slot at once, or nothing when all are taken or others wait before us.
  std::optional<Slot<T>> try_acquire() {
    std::unique_lock lock(mutex_);
    if (!waiters_.empty() || taken_ >= max_size_) return std::nullopt;
    ++taken_;
    auto object = pop_idle();
    lock.unlock();
    return Slot<T>(this->shared_from_this(), std::move(object));
  }

  // A slot, waiting without time limit behind earlier waiters (first come,
  // first served).
  template <class Token>
  auto async_acquire(Token&& token) {
    return boost::asio::async_initiate<Token, void(Slot<T>)>(
        [self = this->shared_from_this()](auto handler) {
          auto executor = boost::asio::prefer(
              boost::asio::any_io_executor(boost::asio::get_associated_executor(handler)),
              boost::asio::execution::outstanding_work.tracked);
          Waiter waiter{std::move(handler), std::move(executor)};
          std::unique_lock lock(self->mutex_);
          if (self->waiters_.empty() && self->taken_ < self->max_size_) {
            ++self->taken_;
            auto object = self->pop_idle();
            lock.unlock();
            complete(std::move(waiter), Slot<T>(self, std::move(object)));
            return;
          }
          self->waiters_.push_back(std::move(waiter));
        },
        token);
  }

  // Another idle object for the holder of a slot whose first one was rejected.
  std::unique_ptr<T> take_idle() {
    std::lock_guard lock(mutex_);
    return pop_idle();
  }

  // Gives a slot back; `object`, if any, becomes idle. The slot goes straight
  // to the longest waiter, if there is one, so nobody can overtake it.
  void release(std::unique_ptr<T> object) {
    std::unique_lock lock(mutex_);
    if (object) idle_.push_back(std::move(object));
    if (waiters_.empty()) {
      --taken_;
      return;
    }
    Waiter waiter = std::move(waiters_.front());
    waiters_.pop_front();
    auto idle = pop_idle();
    lock.unlock();
    complete(std::move(waiter), Slot<T>(this->shared_from_this(), std::move(idle)));
  }

  struct Counts {
    std::size_t taken;    // lent, being made or being vetted
    std::size_t idle;     // open and waiting to be lent
    std::size_t waiting;  // borrowers in line
  };
  Counts counts() const {
    std::lock_guard lock(mutex_);
    return {taken_, idle_.size(), waiters_.size()};
  }

 private:
  struct Waiter {
    boost::asio::any_completion_handler<void(Slot<T>)> handler;
    // Keeps the waiter's executor from running out of work while it waits.
    boost::asio::any_io_executor executor;
  };

  static void complete(Waiter waiter, Slot<T> slot) {
    auto executor = std::move(waiter.executor);
    boost::asio::post(executor, [handler = std::move(waiter.handler), slot = std::move(slot)]() mutable {
      std::move(handler)(std::move(slot));
    });
  }

  // The most recently returned object: the one least likely to have gone stale.
  std::unique_ptr<T> pop_idle() {
    if (idle_.empty()) return nullptr;
    auto object = std::move(idle_.back());
    idle_.pop_back();
    return object;
  }

  mutable std::mutex mutex_;  // guards the members below; never held across a callback
  const std::size_t max_size_;
  std::size_t taken_ = 0;
  std::deque<std::unique_ptr<T>> idle_;
  std::deque<Waiter> waiters_;
};

// The pool the service borrows stores from.
template <class Manager>
class AsyncPool final : public Pool, public std::enable_shared_from_this<AsyncPool<Manager>> {
 public:
  using Object = typename Manager::Object;

  AsyncPool(Manager manager, std::size_t max_size)
      : manager_(std::move(manager)), slots_(std::make_shared<PoolSlots<Object>>(max_size)) {}

  // Waits for a free slot; lends an idle object that recycle accepts (the
  // rejected ones are dropped), else creates one. A failed create gives the
  // slot back and fails this borrower alone.
  boost::asio::awaitable<Result<Lease, PoolError>> get() override {
    auto self = this->shared_from_this();
    std::optional<Slot<Object>> slot = slots_->try_acquire();
    if (!slot) {
      Slot<Object> granted = co_await slots_->async_acquire(boost::asio::use_awaitable);
      slot.emplace(std::move(granted));
    }

    for (auto object = slot->take_object(); object; object = slots_->take_idle()) {
      if (manager_.recycle(*object)) co_return lend(std::move(*slot), std::move(object));
    }  // a rejected object is dropped here, before the next is tried

    auto created = co_await manager_.create();
    if (!created) co_return PoolError{};
    co_return lend(std::move(*slot), std::move(*created));
  }

  typename PoolSlots<Object>::Counts counts() const { return slots_->counts(); }

 private:
  static Lease lend(Slot<Object> slot, std::unique_ptr<Object> object) {
    return Lease(object.release(), [owner = slot.keep()](DbPort* store) {
      owner->release(std::unique_ptr<Object>(static_cast<Object*>(store)));
    });
  }

  const Manager manager_;
  std::shared_ptr<PoolSlots<Object>> slots_;
};

}  // namespace varrow::db
