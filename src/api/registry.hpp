#pragma once

// The connection registry of live monitoring: every WebSocket client that has
// finished its handshake, keyed by its peer address, with the bounded outbound
// queue that the broadcaster fills and the connection's own writer drains.
//
// Nothing here waits: offering a message to a client only enqueues it, so the
// registry lock is held for a few pointer copies per client and a client that
// stops reading never holds up the broadcaster, the other clients,
// registrations or removals.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "channel.hpp"

namespace varrow::api {

inline constexpr std::string_view kLogTarget = "varrow::api";

// One record's direct JSON text, written once and shared by every client's queue.
using Message = std::shared_ptr<const std::string>;

// How much may wait for one client before it is dropped: the messages not yet
// handed to its socket. A message is always admitted into an empty queue, so
// one record larger than the byte bound still reaches a client that keeps up.
inline constexpr std::size_t kMaxQueuedMessages = 4096;
inline constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;

struct OutboxLimits {
  std::size_t messages = kMaxQueuedMessages;
  std::size_t bytes = kMaxQueuedBytes;
};

namespace detail {
// Shared by the two ends of one client's queue. Atomics only: the broadcaster
// enqueues from any worker thread while the writer dequeues on the
// connection's strand.
struct OutboxState {
  explicit OutboxState(OutboxLimits l) : limits(l) {}
  const OutboxLimits limits;
  std::atomic<std::size_t> messages{0};
  std::atomic<std::size_t> bytes{0};
  std::atomic<bool> dropped{false};
};
}  // namespace detail

// The sending half of one monitoring connection, owned by the registry.
class Outbox {
 public:
  enum class Offer {
    Queued,    // the writer will send it
    Overflow,  // the bound is exceeded: the connection is being dropped now (report it)
    Dropped,   // the connection was dropped earlier: nothing to do
  };

  // `drop_connection` is called once, from the thread that found the queue
  // over its bound; it must only schedule the closing of the connection.
  Outbox(std::string peer, Sender<Message> queue, std::shared_ptr<detail::OutboxState> state,
         std::function<void()> drop_connection);

  const std::string& peer() const { return peer_; }

  // Never waits.
  Offer offer(const Message& message);

  // Why an Overflow drops the connection, for the Warn line.
  std::string overflow_reason() const;

 private:
  std::string peer_;
  Sender<Message> queue_;
  std::shared_ptr<detail::OutboxState> state_;
  std::function<void()> drop_connection_;
};

// The writer's end of a client's queue.
class OutboxReader {
 public:
  OutboxReader(Receiver<Message> queue, std::shared_ptr<detail::OutboxState> state)
      : queue_(std::move(queue)), state_(std::move(state)) {}

  // The next message in offer order; nullopt once the Outbox is gone and
  // everything offered before has been taken.
  boost::asio::awaitable<std::optional<Message>> next();

  // Marks the connection dropped; true for the first caller only (the
  // broadcaster on overflow or the writer on a failed send), which reports it.
  bool mark_dropped() { return !state_->dropped.exchange(true); }
  bool dropped() const { return state_->dropped.load(); }

 private:
  Receiver<Message> queue_;
  std::shared_ptr<detail::OutboxState> state_;
};

std::pair<std::shared_ptr<Outbox>, OutboxReader> make_outbox(std::string peer, std::function<void()> drop_connection,
                                                             OutboxLimits limits = {});

// The Warn line of a client that did not get a record.
void log_send_failure(std::string_view peer, std::string_view reason);

class ConnectionRegistry {
 public:
  // Registers `outbox` under its peer address. An entry already there is
  // replaced: its client gets no further records.
  void insert(std::shared_ptr<Outbox> outbox);

  // Removes the entry of `outbox`'s peer address only while it is still
  // `outbox`: a later connection that reuses the address keeps its entry.
  void remove(const Outbox& outbox);

  std::size_t size() const;

  // Offers `message` to every registered client, all under one hold of the
  // lock, so a client registered before this call gets it and one registered
  // after does not. Gives the clients that went over their bound with it
  // (they are being dropped).
  std::vector<std::shared_ptr<Outbox>> offer_to_all(const Message& message);

 private:
  // Guards `entries_`. Held only for map changes and enqueueing, never across
  // a wait or an outbox's destruction (which wakes its writer).
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Outbox>> entries_;
};

using RegistryHandle = std::shared_ptr<ConnectionRegistry>;

}  // namespace varrow::api
