/*
 * Queues messages for each monitoring client and keeps the map of clients that the messages are
 * offered to. An offer appends under the outbox's own mutex and wakes the writer if it was idle;
 * the writer then calls take until it gets nothing, which marks it idle again. A queue over its
 * limits is emptied and its connection dropped, after which the outbox accepts nothing more.
 */
#include "api/registry.hpp"

#include <fmt/format.h>

#include "log.hpp"
#include "metrics/service.hpp"

namespace varrow::api {

Outbox::Outbox(std::string peer, std::function<void()> wake_writer, std::function<void()> drop_connection,
               OutboxLimits limits)
    : peer_(std::move(peer)),
      wake_writer_(std::move(wake_writer)),
      drop_connection_(std::move(drop_connection)),
      limits_(limits) {}

Outbox::Offer Outbox::offer(const Message& message) {
  bool overflow = false;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (dropped_) return Offer::Dropped;
    // The new message is counted in: with a limit of 2 messages and 2 waiting, 2 + 1 > 2
    // overflows, while 1 waiting still leaves room.
    overflow = !queue_.empty() && (queue_.size() + 1 > limits_.messages ||
                                   queued_bytes_ + message->size() > limits_.bytes);
    if (overflow) {
      dropped_ = true;
      queue_.clear();
      queued_bytes_ = 0;
    } else {
      queue_.push_back(message);
      queued_bytes_ += message->size();
      // Only the change from idle to busy wakes the writer, so three offers made before it runs
      // cause one wake.
      wake = !std::exchange(writer_busy_, true);
    }
  }
  if (overflow) {
    // Both callbacks run after the outbox mutex is released, so one that calls back into this
    // outbox does not deadlock.
    drop_connection_();
    return Offer::Overflow;
  }
  if (wake) wake_writer_();
  return Offer::Queued;
}

std::string Outbox::overflow_reason() const {
  return fmt::format("more than {} messages or {} bytes waiting to be sent; connection dropped", limits_.messages,
                     limits_.bytes);
}

std::optional<Message> Outbox::take() {
  std::lock_guard lock(mutex_);
  if (dropped_ || queue_.empty()) {
    // Cleared under the same lock as the emptiness check. Otherwise an offer could slip in
    // between, see a busy writer, skip the wake and leave its message stranded.
    writer_busy_ = false;
    return std::nullopt;
  }
  Message message = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= message->size();
  return message;
}

bool Outbox::mark_dropped() {
  std::lock_guard lock(mutex_);
  queue_.clear();
  queued_bytes_ = 0;
  // The old value decides: after an overflow in offer has set the flag, this gives false, so the
  // same drop is not reported twice.
  return !std::exchange(dropped_, true);
}

bool Outbox::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void log_send_failure(std::string_view peer, std::string_view reason) {
  metrics::service().ws_clients_dropped.inc();
  log::warn(kLogTarget, "Could not send record to {}\n\t{}", peer, reason);
}

void ConnectionRegistry::insert(std::shared_ptr<Outbox> outbox) {
  std::string key = outbox->peer();
  std::shared_ptr<Outbox> replaced;  // let go after the lock is released
  {
    std::lock_guard lock(mutex_);
    auto& slot = entries_[std::move(key)];
    replaced = std::exchange(slot, std::move(outbox));
  }
}

void ConnectionRegistry::remove(const Outbox& outbox) {
  std::shared_ptr<Outbox> removed;  // let go after the lock is released
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(outbox.peer());
    if (it == entries_.end() || it->second.get() != &outbox) return;
    removed = std::move(it->second);
    entries_.erase(it);
  }
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<std::shared_ptr<Outbox>> ConnectionRegistry::offer_to_all(const Message& message) {
  std::vector<std::shared_ptr<Outbox>> overflowed;
  // Lock order is registry first, then outbox. The outbox callbacks can run under this lock, so
  // they must not call the registry: the mutex is not recursive.
  std::lock_guard lock(mutex_);
  for (const auto& [peer, outbox] : entries_) {
    log::debug(kLogTarget, "\"Sending\" req to {}", peer);
    if (outbox->offer(message) == Outbox::Offer::Overflow) overflowed.push_back(outbox);
  }
  return overflowed;
}

}  // namespace varrow::api
