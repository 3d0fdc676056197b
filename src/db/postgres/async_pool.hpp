#pragma once

// A pool of stores over a manager that makes them (create) and vets an idle
// one before it is lent again (recycle). The counting of slots and the
// waiting line are a plain state machine under one mutex, free of I/O; the
// coroutine in AsyncPool::get only performs what it decides.
//
// Borrowers come in shares, each with a cap on the slots it may hold at
// once: a share capped below the maximum can never take the slots the others
// need (the query API cannot starve storage). Share 0 may take every slot.
//
// Manager requirements:
//   using Object = ...;  // derived from db::DbPort
//   boost::asio::awaitable<Result<std::unique_ptr<Object>, E>> create() const;
//   Result<void, std::string> recycle(Object&) const;  // no I/O, no waiting

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/pool.hpp"
#include "platform/parked_waiters.hpp"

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
  // Only a failing lock or a full heap can throw here, and the pool's counts
  // cannot be trusted after either: ending the process is right.
  ~Slot() { give_back(); }  // NOLINT(bugprone-exception-escape): see above

  // The idle object that came with the slot, if any.
  std::unique_ptr<T> take_object() { return std::move(object_); }

  // Hands the slot over to an object about to be lent: from now on the
  // caller answers for giving it back, through the owner's release().
  std::shared_ptr<PoolSlots<T>> keep() {
    object_.reset();
    return std::move(owner_);
  }
  std::size_t share() const { return share_; }

 private:
  friend class PoolSlots<T>;
  Slot(std::shared_ptr<PoolSlots<T>> owner, std::size_t share, std::unique_ptr<T> object)
      : owner_(std::move(owner)), share_(share), object_(std::move(object)) {}

  void give_back() {
    if (auto owner = std::move(owner_)) owner->release(share_, std::move(object_));
  }

  std::shared_ptr<PoolSlots<T>> owner_;
  std::size_t share_ = 0;
  std::unique_ptr<T> object_;
};

// The slots, the idle objects and the waiting line. Thread-safe: borrowers
// and returners may be on any thread. A waiter is always completed through a
// post to its own executor, never inline on the thread that frees a slot.
//
// Invariant, restored by every change under the lock: no waiter could be
// served now. So a borrower arriving while others of its share wait queues
// behind them, and one of another share is not held up by waiters that only
// their own cap blocks.
template <class T>
class PoolSlots : public std::enable_shared_from_this<PoolSlots<T>>, public WaiterHolder {
 public:
  // `share_caps[i]` bounds the slots share i may hold at once; share 0 is
  // always there, capped only by the maximum.
  explicit PoolSlots(std::size_t max_size, std::vector<std::size_t> share_caps = {})
      : max_size_(max_size), caps_(std::move(share_caps)) {
    if (caps_.empty()) caps_.push_back(max_size);
    caps_[0] = max_size;
    held_.assign(caps_.size(), 0);
  }

  PoolSlots(const PoolSlots&) = delete;
  PoolSlots& operator=(const PoolSlots&) = delete;

  // A slot at once, or nothing when the share may take none now or others of
  // the share wait before us.
  std::optional<Slot<T>> try_acquire(std::size_t share = 0) {
    std::unique_lock lock(mutex_);
    if (waiting_in(share) || !servable(share)) return std::nullopt;
    auto object = grant(share);
    lock.unlock();
    return Slot<T>(this->shared_from_this(), share, std::move(object));
  }

  // A slot, waiting without time limit behind earlier waiters of the share
  // (first come, first served).
  template <class Token>
  auto async_acquire(std::size_t share, Token&& token) {
    return boost::asio::async_initiate<Token, void(Slot<T>)>(
        [self = this->shared_from_this(), share](auto handler) {
          // This function object may live in the borrower's own frame, which
          // another thread can resume and destroy as soon as the waiter is in
          // line: from then on only this call's locals are touched.
          // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is what keeps the pool alive.
          const std::shared_ptr<PoolSlots> pool = self;
          auto executor =
              boost::asio::prefer(boost::asio::any_io_executor(boost::asio::get_associated_executor(handler)),
                                  boost::asio::execution::outstanding_work.tracked);
          Waiter waiter{std::move(handler), std::move(executor), share};
          std::unique_lock lock(pool->mutex_);
          if (!pool->waiting_in(share) && pool->servable(share)) {
            auto object = pool->grant(share);
            lock.unlock();
            complete(std::move(waiter), Slot<T>(pool, share, std::move(object)));
            return;
          }
          auto& context = boost::asio::query(waiter.executor, boost::asio::execution::context);
          pool->waiters_.push_back(std::move(waiter));
          lock.unlock();
          boost::asio::use_service<ParkedWaiters>(context).park(pool);
        },
        token);
  }
  template <class Token>
  auto async_acquire(Token&& token) {
    return async_acquire(0, std::forward<Token>(token));
  }

  // Another idle object for the holder of a slot whose first one was rejected.
  std::unique_ptr<T> take_idle() {
    std::lock_guard lock(mutex_);
    return pop_idle();
  }

  // Gives a slot of `share` back; `object`, if any, becomes idle. The freed
  // slot goes straight to the longest waiter that may take it, so nobody can
  // overtake that one.
  void release(std::size_t share, std::unique_ptr<T> object) {
    std::unique_lock lock(mutex_);
    if (object) idle_.push_back(std::move(object));
    --taken_;
    --held_[share];
    auto next = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return servable(w.share); });
    if (next == waiters_.end()) return;
    Waiter waiter = std::move(*next);
    waiters_.erase(next);
    auto idle = grant(waiter.share);
    lock.unlock();
    const std::size_t granted = waiter.share;
    complete(std::move(waiter), Slot<T>(this->shared_from_this(), granted, std::move(idle)));
  }

  void drop_waiters(boost::asio::execution_context& context) override {
    std::deque<Waiter> dropped;
    {
      std::lock_guard lock(mutex_);
      for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (&boost::asio::query(it->executor, boost::asio::execution::context) == &context) {
          dropped.push_back(std::move(*it));
          it = waiters_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Destroyed here, outside the lock: a waiting task's frame may hold a
    // slot, whose destruction takes the lock.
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
    std::size_t share = 0;
  };

  static void complete(Waiter waiter, Slot<T> slot) {
    auto executor = std::move(waiter.executor);
    boost::asio::post(executor, [handler = std::move(waiter.handler), slot = std::move(slot)]() mutable {
      std::move(handler)(std::move(slot));
    });
  }

  bool servable(std::size_t share) const { return taken_ < max_size_ && held_[share] < caps_[share]; }
  bool waiting_in(std::size_t share) const {
    return std::any_of(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.share == share; });
  }
  std::unique_ptr<T> grant(std::size_t share) {
    ++taken_;
    ++held_[share];
    return pop_idle();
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
  std::vector<std::size_t> caps_;  // fixed after construction
  std::size_t taken_ = 0;
  std::vector<std::size_t> held_;  // slots taken, per share
  std::deque<std::unique_ptr<T>> idle_;
  std::deque<Waiter> waiters_;
};

// The pool the service borrows stores from.
template <class Manager>
class AsyncPool final : public Pool, public std::enable_shared_from_this<AsyncPool<Manager>> {
 public:
  using Object = typename Manager::Object;
  // Runs on an object about to be lent through a view; no I/O, no waiting.
  using LendHook = std::function<void(Object&)>;

  // `share_caps` as for PoolSlots: share 0 takes every slot, share i at most
  // share_caps[i].
  AsyncPool(Manager manager, std::size_t max_size, std::vector<std::size_t> share_caps = {})
      : manager_(std::move(manager)), slots_(std::make_shared<PoolSlots<Object>>(max_size, std::move(share_caps))) {}

  // Borrows in share 0.
  boost::asio::awaitable<Result<Lease, PoolError>> get() override { return get_in(0, nullptr); }

  // Waits for a slot of `share`; lends an idle object that recycle accepts
  // (the rejected ones are dropped), else creates one. A failed create gives
  // the slot back and fails this borrower alone. `on_lend`, if given, runs
  // on the object just before it is lent.
  boost::asio::awaitable<Result<Lease, PoolError>> get_in(std::size_t share, const LendHook* on_lend) {
    auto self = this->shared_from_this();
    std::optional<Slot<Object>> slot = slots_->try_acquire(share);
    if (!slot) {
      Slot<Object> granted = co_await slots_->async_acquire(share, boost::asio::use_awaitable);
      slot.emplace(std::move(granted));
    }

    for (auto object = slot->take_object(); object; object = slots_->take_idle()) {
      if (manager_.recycle(*object)) co_return lend(std::move(*slot), std::move(object), on_lend);
    }  // a rejected object is dropped here, before the next is tried

    auto created = co_await manager_.create();
    if (!created) co_return PoolError{};
    co_return lend(std::move(*slot), std::move(*created), on_lend);
  }

  // A handle that borrows in `share`, with `on_lend` run on every object it
  // lends. It keeps the pool alive.
  PoolHandle view(std::size_t share, LendHook on_lend = {}) {
    return std::make_shared<View>(this->shared_from_this(), share, std::move(on_lend));
  }

  typename PoolSlots<Object>::Counts counts() const { return slots_->counts(); }

 private:
  class View final : public Pool, public std::enable_shared_from_this<View> {
   public:
    View(std::shared_ptr<AsyncPool> pool, std::size_t share, LendHook on_lend)
        : pool_(std::move(pool)), share_(share), on_lend_(std::move(on_lend)) {}
    boost::asio::awaitable<Result<Lease, PoolError>> get() override {
      auto self = this->shared_from_this();  // the hook is borrowed until the lease is made
      co_return co_await pool_->get_in(share_, on_lend_ ? &on_lend_ : nullptr);
    }

   private:
    std::shared_ptr<AsyncPool> pool_;
    std::size_t share_;
    LendHook on_lend_;
  };

  static Lease lend(Slot<Object> slot, std::unique_ptr<Object> object, const LendHook* on_lend) {
    if (on_lend != nullptr) (*on_lend)(*object);
    const std::size_t share = slot.share();
    return Lease(object.release(), [owner = slot.keep(), share](DbPort* store) {
      owner->release(share, std::unique_ptr<Object>(static_cast<Object*>(store)));
    });
  }

  const Manager manager_;
  std::shared_ptr<PoolSlots<Object>> slots_;
};

}  // namespace varrow::db
