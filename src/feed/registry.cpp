/*
 * Hands each live record to the clients whose filter keeps it, through one bounded queue per
 * client. The registry groups outboxes by filter key, so a record is matched once per group and
 * its message is built once and shared. offer() queues the message and wakes an idle writer, which
 * empties the queue through take(). Offers run under the registry's lock and then take the
 * outbox's own, so an outbox's callbacks must not wait for anything that needs the registry.
 */
#include "feed/registry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "log/log.hpp"
#include "metrics/service.hpp"

namespace varrow::feed {

Outbox::Outbox(std::string peer, std::function<void()> wake_writer, std::function<void()> drop_connection,
               OutboxLimits limits, FeedFilterHandle filter)
    : peer_(std::move(peer)),
      wake_writer_(std::move(wake_writer)),
      drop_connection_(std::move(drop_connection)),
      limits_(limits),
      filter_(std::move(filter)) {}

Outbox::Offer Outbox::offer(const Message& message, std::int64_t id) {
  bool overflow = false;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (dropped_) return Offer::Dropped;
    // An id of 0 bypasses this test; other ids up to the mark are ones the client already has.
    if (id != 0 && id <= skip_through_) return Offer::Skipped;
    // An empty queue accepts a message of any size, so one larger than limits_.bytes can still be
    // sent. With limits_.messages at 2, a third waiting message overflows and the whole queue is
    // discarded.
    overflow =
        !queue_.empty() && (queue_.size() + 1 > limits_.messages || queued_bytes_ + message->size() > limits_.bytes);
    if (overflow) {
      dropped_ = true;
      queue_.clear();
      queued_bytes_ = 0;
    } else {
      queue_.push_back(Queued{message, id});
      queued_bytes_ += message->size();
      // Only the change from idle to busy wakes the writer. While held, the flag is left alone so
      // that release() can still do the waking.
      wake = !held_ && !std::exchange(writer_busy_, true);
    }
  }
  if (overflow) {
    drop_connection_();
    return Offer::Overflow;
  }
  if (wake) wake_writer_();
  return Offer::Queued;
}

// Messages keep queuing under the same limits while take() yields nothing, so a long replay can
// still end in an overflow.
void Outbox::hold(std::int64_t after_id) {
  std::lock_guard lock(mutex_);
  held_ = true;
  skip_through_ = std::max(skip_through_, after_id);
}

void Outbox::release(std::int64_t replayed_through) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (!held_) return;
    held_ = false;
    skip_through_ = std::max(skip_through_, replayed_through);
    // Removes what the replay already covered: with 101 to 105 queued, release(103) leaves 104 and
    // 105. Subtracting each size keeps queued_bytes_ equal to the sum over the queue.
    std::erase_if(queue_, [&](const Queued& queued) {
      if (queued.id > skip_through_) return false;
      queued_bytes_ -= queued.message->size();
      return true;
    });
    wake = !dropped_ && !queue_.empty() && !std::exchange(writer_busy_, true);
  }
  if (wake) wake_writer_();
}

std::string Outbox::overflow_reason() const {
  return fmt::format("more than {} messages or {} bytes waiting to be sent; connection dropped", limits_.messages,
                     limits_.bytes);
}

// Returning false is what marks the writer idle, so a woken writer must keep calling until then,
// or no later offer wakes it.
bool Outbox::take(std::vector<Message>& batch, std::size_t max_bytes) {
  std::lock_guard lock(mutex_);
  if (dropped_ || held_ || queue_.empty()) {
    writer_busy_ = false;
    return false;
  }
  std::size_t taken = 0;
  do {
    Message& message = queue_.front().message;
    taken += message->size();
    queued_bytes_ -= message->size();
    batch.push_back(std::move(message));
    // The first message is taken whatever its size. With max_bytes at 100 and sizes 60, 30 and 20
    // waiting, the batch gets 60 and 30.
    queue_.pop_front();
  } while (!queue_.empty() && taken + queue_.front().message->size() <= max_bytes);
  return true;
}

// Returns true only to the call that dropped the outbox, and false if an overflow or an earlier
// call already had.
bool Outbox::mark_dropped() {
  std::lock_guard lock(mutex_);
  queue_.clear();
  queued_bytes_ = 0;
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

namespace {
// Outboxes without a filter share one key and so form one group.
const std::string& filter_key(const Outbox& outbox) {
  static const std::string none;
  return outbox.filter() ? outbox.filter()->key() : none;
}
}  // namespace

// The caller holds mutex_. Erasing an emptied group lets offer_texts() read an empty groups_ as
// nobody watching.
void ConnectionRegistry::leave_group(const std::shared_ptr<Outbox>& outbox) {
  auto group = groups_.find(filter_key(*outbox));
  if (group == groups_.end()) return;
  auto& members = group->second.members;
  auto it = std::find(members.begin(), members.end(), outbox);
  if (it != members.end()) {
    *it = std::move(members.back());
    members.pop_back();
  }
  if (members.empty()) groups_.erase(group);
}

// A newer outbox for the same peer takes over the entry; the old one leaves its group but is not
// marked dropped here.
void ConnectionRegistry::insert(std::shared_ptr<Outbox> outbox) {
  std::string key = outbox->peer();
  std::shared_ptr<Outbox> replaced;  // let go after the lock is released
  {
    std::lock_guard lock(mutex_);
    auto& group = groups_[filter_key(*outbox)];
    if (!group.filter) group.filter = outbox->filter();
    group.members.push_back(outbox);
    auto& slot = entries_[std::move(key)];
    replaced = std::exchange(slot, std::move(outbox));
    if (replaced) leave_group(replaced);
  }
}

void ConnectionRegistry::remove(const Outbox& outbox) {
  std::shared_ptr<Outbox> removed;  // let go after the lock is released
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(outbox.peer());
    // Identity is checked as well as the peer, so a connection that was replaced cannot remove its
    // successor.
    if (it == entries_.end() || it->second.get() != &outbox) return;
    removed = std::move(it->second);
    entries_.erase(it);
    leave_group(removed);
  }
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t ConnectionRegistry::filter_groups() const {
  std::lock_guard lock(mutex_);
  return groups_.size();
}

std::optional<std::int64_t> ConnectionRegistry::offered_through() const {
  std::lock_guard lock(mutex_);
  return offered_through_;
}

void ConnectionRegistry::advance(std::int64_t through) {
  std::lock_guard lock(mutex_);
  if (!offered_through_ || *offered_through_ < through) offered_through_ = through;
}

std::vector<std::shared_ptr<Outbox>> ConnectionRegistry::offer_to_all(const LogRecord& record,
                                                                      const std::function<Message()>& make) {
  std::vector<std::shared_ptr<Outbox>> overflowed;
  std::lock_guard lock(mutex_);
  // Under the same lock as registering: a client that registers after this
  // offer reads an id at least as high as this record's.
  if (!offered_through_ || *offered_through_ < record.id) offered_through_ = record.id;
  Message message;
  for (const auto& [key, group] : groups_) {
    if (group.filter && !group.filter->matches(record)) continue;
    if (group.members.empty()) continue;
    if (!message) message = make();
    for (const auto& outbox : group.members) {
      log::debug(kLogTarget, "\"Sending\" req to {}", outbox->peer());
      // An overflowed outbox answers Dropped from then on, so it is reported once; it stays
      // registered until remove() or a replacement.
      if (outbox->offer(message, record.id) == Outbox::Offer::Overflow) overflowed.push_back(outbox);
    }
  }
  return overflowed;
}

std::vector<std::shared_ptr<Outbox>> ConnectionRegistry::offer_texts(std::span<const TextRecord> records,
                                                                     std::int64_t through, const RecordReader& read) {
  std::vector<std::shared_ptr<Outbox>> overflowed;
  std::lock_guard lock(mutex_);
  if (!offered_through_ || *offered_through_ < through) offered_through_ = through;
  // Nobody watches: nothing to write or read, the usual case of an instance
  // that only follows the feed.
  if (groups_.empty()) return overflowed;
  for (const TextRecord& text : records) {
    Message message;
    std::optional<LogRecord> parsed;
    const LogRecord* record = text.record;
    bool unreadable = false;
    for (const auto& [key, group] : groups_) {
      if (group.filter) {
        // The text is read at most once per record, and only if a filtered group needs it and the
        // caller supplied no record. Unreadable text is withheld from filtered groups but still
        // reaches clients without a filter.
        if (record == nullptr && !unreadable) {
          parsed = read(text.text);
          if (parsed) {
            record = &*parsed;
          } else {
            unreadable = true;
          }
        }
        if (record == nullptr || !group.filter->matches(*record)) continue;
      }
      if (!message) message = std::make_shared<const std::string>(text.text);
      for (const auto& outbox : group.members) {
        if (outbox->offer(message, text.id) == Outbox::Offer::Overflow) overflowed.push_back(outbox);
      }
    }
  }
  return overflowed;
}

}  // namespace varrow::feed
