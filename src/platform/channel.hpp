#pragma once

// Unbounded first-in first-out channel: many senders, one receiver. Sending
// never waits; receiving is awaited and suspends only the receiving task.

#include <cstddef>
#include <deque>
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

#include "platform/parked_waiters.hpp"

namespace varrow {

// The failure of a send: the receiving end is gone.
struct SendError {
  static constexpr const char* text = "sending into a closed channel";
};

namespace detail {

template <class T>
struct ChannelState final : WaiterHolder {
  using Handler = boost::asio::any_completion_handler<void(std::optional<T>)>;

  struct Waiter {
    Handler handler;
    // Keeps the receiver's executor from running out of work while it waits.
    boost::asio::any_io_executor executor;
  };

  std::mutex mutex;  // guards every member below, never held across a callback
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::optional<Waiter> waiter;

  // The one waiter is the receiver's, parked with its own context.
  void drop_waiters(boost::asio::execution_context&) override {
    std::optional<Waiter> dropped;
    {
      std::lock_guard lock(mutex);
      dropped.swap(waiter);
    }
    // `dropped` is destroyed here, outside the lock: destroying the handler may
    // destroy the Receiver, which takes the lock.
  }

  static void complete(Waiter waiter, std::optional<T> value) {
    auto executor = std::move(waiter.executor);
    boost::asio::post(executor, [handler = std::move(waiter.handler), value = std::move(value)]() mutable {
      std::move(handler)(std::move(value));
    });
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  // Only a failing lock or a full heap can throw here, and the count of
  // senders cannot be trusted after either: ending the process is right.
  ~Sender() { detach(); }  // NOLINT(bugprone-exception-escape): see above

  // Never waits. False (and the value dropped) when the receiver is gone.
  bool send(T value) {
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    if (state_->waiter) {
      auto waiter = std::move(*state_->waiter);
      state_->waiter.reset();
      lock.unlock();
      detail::ChannelState<T>::complete(std::move(waiter), std::move(value));
      return true;
    }
    state_->queue.push_back(std::move(value));
    return true;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }

  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  void detach() {
    if (!state_) return;  // moved from
    std::unique_lock lock(state_->mutex);
    if (--state_->senders == 0 && state_->waiter) {
      // The last sender is gone and the queue is empty (a waiter implies it):
      // the receiver learns that the channel is closed.
      auto waiter = std::move(*state_->waiter);
      state_->waiter.reset();
      lock.unlock();
      detail::ChannelState<T>::complete(std::move(waiter), std::nullopt);
    }
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  // The receiver given up here is gone for its senders, as if destroyed.
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value without waiting, if one is queued.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

  // The next value, or nullopt once every sender is gone and the queue is
  // drained. One receive at a time.
  boost::asio::awaitable<std::optional<T>> receive() {
    if (auto value = try_receive()) co_return value;
    co_return co_await async_receive(boost::asio::use_awaitable);
  }

  template <class Token>
  auto async_receive(Token&& token) {
    return boost::asio::async_initiate<Token, void(std::optional<T>)>(
        [state_of_call = state_](auto handler) {
          // This function object may live in the receiver's own frame, which
          // a sender's thread can resume and destroy as soon as the waiter is
          // in place: from then on only this call's locals are touched.
          // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is what keeps the state alive.
          const std::shared_ptr<detail::ChannelState<T>> state = state_of_call;
          auto executor =
              boost::asio::prefer(boost::asio::any_io_executor(boost::asio::get_associated_executor(handler)),
                                  boost::asio::execution::outstanding_work.tracked);
          typename detail::ChannelState<T>::Waiter waiter{std::move(handler), std::move(executor)};
          std::unique_lock lock(state->mutex);
          if (!state->queue.empty()) {
            T value = std::move(state->queue.front());
            state->queue.pop_front();
            lock.unlock();
            detail::ChannelState<T>::complete(std::move(waiter), std::move(value));
          } else if (state->senders == 0) {
            lock.unlock();
            detail::ChannelState<T>::complete(std::move(waiter), std::nullopt);
          } else {
            auto& context = boost::asio::query(waiter.executor, boost::asio::execution::context);
            state->waiter.emplace(std::move(waiter));
            lock.unlock();
            boost::asio::use_service<ParkedWaiters>(context).park(state);
          }
        },
        token);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // Senders fail from now on; what is queued is dropped.
  void close() noexcept {
    if (!state_) return;  // moved from
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace varrow
