#include "api/registry.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "log.hpp"

namespace varrow::api {

Outbox::Outbox(std::string peer, Sender<Message> queue, std::shared_ptr<detail::OutboxState> state,
               std::function<void()> drop_connection)
    : peer_(std::move(peer)),
      queue_(std::move(queue)),
      state_(std::move(state)),
      drop_connection_(std::move(drop_connection)) {}

Outbox::Offer Outbox::offer(const Message& message) {
  if (state_->dropped.load()) return Offer::Dropped;
  const std::size_t size = message->size();
  const std::size_t messages = state_->messages.fetch_add(1) + 1;
  const std::size_t bytes = state_->bytes.fetch_add(size) + size;
  const bool over = messages > 1 && (messages > state_->limits.messages || bytes > state_->limits.bytes);
  if (over || !queue_.send(message)) {
    state_->messages.fetch_sub(1);
    state_->bytes.fetch_sub(size);
    // A failed send means the writer has ended: the connection is closing
    // already. Only going over the bound is news to report.
    if (!over || state_->dropped.exchange(true)) return Offer::Dropped;
    drop_connection_();
    return Offer::Overflow;
  }
  return Offer::Queued;
}

std::string Outbox::overflow_reason() const {
  return fmt::format("more than {} messages or {} bytes waiting to be sent; connection dropped",
                     state_->limits.messages, state_->limits.bytes);
}

boost::asio::awaitable<std::optional<Message>> OutboxReader::next() {
  auto message = co_await queue_.receive();
  if (message) {
    state_->messages.fetch_sub(1);
    state_->bytes.fetch_sub((*message)->size());
  }
  co_return message;
}

std::pair<std::shared_ptr<Outbox>, OutboxReader> make_outbox(std::string peer, std::function<void()> drop_connection,
                                                             OutboxLimits limits) {
  auto state = std::make_shared<detail::OutboxState>(limits);
  auto [sender, receiver] = make_channel<Message>();
  auto outbox = std::make_shared<Outbox>(std::move(peer), std::move(sender), state, std::move(drop_connection));
  return {std::move(outbox), OutboxReader(std::move(receiver), std::move(state))};
}

void log_send_failure(std::string_view peer, std::string_view reason) {
  log::warn(kLogTarget, "Could not send record to {}\n\t{}", peer, reason);
}

void ConnectionRegistry::insert(std::shared_ptr<Outbox> outbox) {
  std::string key = outbox->peer();
  std::shared_ptr<Outbox> replaced;
  {
    std::lock_guard lock(mutex_);
    auto& slot = entries_[std::move(key)];
    replaced = std::exchange(slot, std::move(outbox));
  }
}

void ConnectionRegistry::remove(const Outbox& outbox) {
  std::shared_ptr<Outbox> removed;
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
  std::lock_guard lock(mutex_);
  for (const auto& [peer, outbox] : entries_) {
    log::debug(kLogTarget, "\"Sending\" req to {}", peer);
    if (outbox->offer(message) == Outbox::Offer::Overflow) overflowed.push_back(outbox);
  }
  return overflowed;
}

}  // namespace varrow::api
