#pragma once

// The connection registry of live monitoring: every WebSocket client that has
// finished its handshake, keyed by its peer address, with the bounded outbound
// queue that the broadcaster fills and the connection's own writer drains.
//
// Nothing here waits: offering a message to a client only enqueues it, so the
// registry lock is held for a few pointer moves per client and a client that
// stops reading never holds up the broadcaster, the other clients,
// registrations or removals.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "feed/filter.hpp"
#include "model/log_record.hpp"

namespace varrow::feed {

inline constexpr std::string_view kLogTarget = "varrow::api";

// One record's direct JSON text, written once and shared by every client's queue.
using Message = std::shared_ptr<const std::string>;

// A record given as its direct JSON text, as the feed shared by several
// instances holds it (a view into the message it came in); `record` is the
// same record already read, when there is one.
struct TextRecord {
  std::int64_t id = 0;
  std::string_view text;
  const LogRecord* record = nullptr;
};

// How much may wait for one client before it is dropped: the messages not yet
// handed to its socket. The byte bound is the one that matters (about a minute
// of typical records at a thousand a second); the count only caps the
// bookkeeping of tiny records. Both leave room for a burst of stored records
// to a client that keeps up. A message is always admitted into an empty
// queue, so one record larger than the byte bound still reaches such a client.
inline constexpr std::size_t kMaxQueuedMessages = 65536;
inline constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;

struct OutboxLimits {
  std::size_t messages = kMaxQueuedMessages;
  std::size_t bytes = kMaxQueuedBytes;
};

// The sending half of one monitoring connection, owned by the registry: the
// client's bounded queue. The broadcaster offers messages from any thread; the
// connection's writer takes them a batch at a time on the connection's strand and
// goes idle when the queue runs dry, to be woken by the next offer.
class Outbox {
 public:
  enum class Offer {
    Queued,    // the writer will send it
    Overflow,  // the bound is exceeded: the connection is being dropped now (report it)
    Dropped,   // the connection was dropped earlier: nothing to do
    Skipped,   // the client has the record already (from the replay, or before its after_id)
  };

  // `wake_writer` is called when a message arrives for an idle writer, and
  // `drop_connection` once when the queue goes over its bound. Both are called
  // from the offering thread, possibly under the registry lock: they must
  // only schedule work on the connection's strand. A client with a `filter`
  // is offered only the records that match it; without one, every record.
  Outbox(std::string peer, std::function<void()> wake_writer, std::function<void()> drop_connection,
         OutboxLimits limits = {}, FeedFilterHandle filter = nullptr);

  const std::string& peer() const { return peer_; }
  const FeedFilterHandle& filter() const { return filter_; }

  // Never waits. `id` is the record's, for release().
  Offer offer(const Message& message, std::int64_t id = 0);

  // Until release(), offered messages are queued (within the same bound) but
  // the writer is not woken: the connection first sends what it replays from
  // the store. Records up to `after_id` are skipped: the client has them.
  // Call before the outbox is registered.
  void hold(std::int64_t after_id);
  // Forgets the queued messages of records with an id up to `replayed_through`
  // (the replay sent them, or the client had them) and hands the rest to the
  // writer. A record up to there offered later is skipped too: the same
  // record can be offered after the replay read it from the store.
  void release(std::int64_t replayed_through);

  // Why an Overflow drops the connection, for the Warn line.
  std::string overflow_reason() const;

  // For the writer: moves the next messages in offer order into `batch`, as
  // many as fit in `max_bytes` but at least one. False when there is none
  // (the writer is then idle until woken) or the connection is dropped.
  bool take(std::vector<Message>& batch, std::size_t max_bytes);

  // Marks the connection dropped and forgets what waits; true for the first
  // caller only (the broadcaster on overflow or the writer on a failed send),
  // which reports it.
  bool mark_dropped();
  bool dropped() const;

 private:
  const std::string peer_;
  const std::function<void()> wake_writer_;
  const std::function<void()> drop_connection_;
  const OutboxLimits limits_;
  const FeedFilterHandle filter_;

  struct Queued {
    Message message;
    std::int64_t id;
  };

  // Guards the members below; held for a few pointer moves, never across a call out.
  mutable std::mutex mutex_;
  std::deque<Queued> queue_;
  std::size_t queued_bytes_ = 0;
  bool writer_busy_ = false;  // woken and not yet idle again: no further wake needed
  bool held_ = false;
  bool dropped_ = false;
  std::int64_t skip_through_ = 0;  // ids up to this one are the client's already
};

// The Warn line of a client that did not get a record.
void log_send_failure(std::string_view peer, std::string_view reason);

class ConnectionRegistry {
 public:
  // With `ordered_feed`, records are offered in id order and only once every
  // lower id is visible or never will be (the feed shared by several
  // instances): what was offered then bounds what a resuming client may be
  // replayed. Without, records are offered as this instance stores them.
  explicit ConnectionRegistry(bool ordered_feed = false) : ordered_feed_(ordered_feed) {}

  bool ordered_feed() const { return ordered_feed_; }

  // For an ordered feed: every id up to the one returned is visible in the
  // store or never will be, and was offered to the clients registered at
  // the time. Unset until the feed has learned where the store stands.
  std::optional<std::int64_t> offered_through() const;
  // The feed moved past ids that no record was offered for.
  void advance(std::int64_t through);

  // Registers `outbox` under its peer address. An entry already there is
  // replaced: its client gets no further records.
  void insert(std::shared_ptr<Outbox> outbox);

  // Removes the entry of `outbox`'s peer address only while it is still
  // `outbox`: a later connection that reuses the address keeps its entry.
  void remove(const Outbox& outbox);

  std::size_t size() const;

  // Offers the text of `record`, made by `make`, to every registered client
  // whose filter it passes, all under one hold of the lock, so a client
  // registered before this call gets it and one registered after does not.
  // Clients that asked for the same filter are one group: the record is
  // matched once per group. The text is made once, under the lock and only
  // when a client is to get it: with nobody watching, nothing is written. An
  // exception of `make` leaves the call with nothing offered to any client.
  // Gives the clients that went over their bound with it (they are being
  // dropped).
  std::vector<std::shared_ptr<Outbox>> offer_to_all(const LogRecord& record, const std::function<Message()>& make);

  // Reads a record from its text for the filters that must look at it;
  // nothing when the text does not read.
  using RecordReader = std::function<std::optional<LogRecord>(std::string_view)>;

  // For an ordered feed: offers `records` (ascending ids) as offer_to_all
  // would, all under one hold of the lock, and moves offered_through to
  // `through`. A record's message is made only when a client is to get it,
  // and read by `read` only when a filter must look at it and it came
  // without its record; a text that does not read goes only to the clients
  // without a filter. Gives the clients that went over their bound.
  std::vector<std::shared_ptr<Outbox>> offer_texts(std::span<const TextRecord> records, std::int64_t through,
                                                   const RecordReader& read);

  // The number of distinct filters among the registered clients (no filter counts as one).
  std::size_t filter_groups() const;

 private:
  struct Group {
    FeedFilterHandle filter;  // null: every record
    std::vector<std::shared_ptr<Outbox>> members;
  };

  void leave_group(const std::shared_ptr<Outbox>& outbox);

  // Guards `entries_` and `groups_`. Held only for map changes, matching and
  // enqueueing (each outbox's own lock nests inside it, never the other way
  // round), never across a wait.
  const bool ordered_feed_;
  mutable std::mutex mutex_;
  std::optional<std::int64_t> offered_through_;
  std::unordered_map<std::string, std::shared_ptr<Outbox>> entries_;
  std::unordered_map<std::string, Group> groups_;  // by filter key, "" for none
};

using RegistryHandle = std::shared_ptr<ConnectionRegistry>;

}  // namespace varrow::feed
