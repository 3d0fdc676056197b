#include "feed/shared/nats_link.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "feed/registry.hpp"
#include "feed/shared/group_message.hpp"
#include "log/log.hpp"
#include "log/throttle.hpp"

namespace varrow::feed::shared {

std::string feed_subject(const std::string& topic_prefix) { return topic_prefix + "stored.records"; }

void LinkState::initial(bool connected) {
  std::lock_guard lock(mutex_);
  if (heard_) return;
  note(connected, /*first=*/true);
}

void LinkState::changed(bool connected) noexcept {
  try {
    std::lock_guard lock(mutex_);
    if (heard_ && connected == connected_) return;
    note(connected, /*first=*/!heard_);
  } catch (...) {
    // Nothing may unwind into the client's thread.
  }
}

bool LinkState::connected() {
  std::lock_guard lock(mutex_);
  return connected_;
}

void LinkState::note(bool connected, bool first) {
  heard_ = true;
  connected_ = connected;
  if (!connected) {
    log::warn(kLogTarget,
              "Live feed: NATS is unreachable; until it is back, clients get the records this instance stores and, "
              "once a second, those the others stored, from the database");
  } else if (!first) {
    log::info(kLogTarget, "Live feed: NATS is back; clients get the records of every instance again");
  }
}

// Groups waiting for the publishing thread, which owns a reference to this
// and to the connection for the life of the process.
struct FeedLink::Outgoing {
  struct Group {
    std::shared_ptr<const void> keep;
    std::vector<TextRecord> records;
  };

  std::mutex mutex;  // guards the members below; held for one push or one take
  std::condition_variable ready;
  std::deque<Group> queue;
  std::size_t bytes = 0;
  // A group was not queued for the bound: the next message skips a number,
  // which tells the others to read the ids between from the database.
  bool skipped = false;
  log::ThrottledCount dropped;
};

namespace {

// The largest message worth publishing: the server's limit while it is
// known, and never above kMaxGroupMessageBytes.
std::size_t max_message_bytes(natsConnection* connection) {
  const std::int64_t server = natsConnection_GetMaxPayload(connection);
  if (server <= 0) return kMaxGroupMessageBytes;
  return std::min(kMaxGroupMessageBytes, static_cast<std::size_t>(server));
}

// The arguments are the thread's own copies (std::thread keeps them for as
// long as the call runs).
void publish_for_ever(const std::shared_ptr<FeedLink::Outgoing>& outgoing, const nats::Connection& connection,
                      const std::string& subject, std::uint64_t instance, std::chrono::milliseconds window) noexcept {
  using Clock = std::chrono::steady_clock;
  log::ThrottledCount failed;
  std::uint64_t sequence = 0;
  Clock::time_point last_sent;
  std::vector<std::vector<TextRecord>> groups;
  std::vector<std::shared_ptr<const void>> keeps;
  for (;;) {
    bool skipped = false;
    {
      std::unique_lock lock(outgoing->mutex);
      outgoing->ready.wait(lock, [&] { return !outgoing->queue.empty(); });
      // Each message costs every server and every other instance a delivery,
      // whatever it carries: right after one, the groups of the window are
      // gathered into the next rather than sent one by one. The first group
      // after a quiet spell goes at once.
      if (const auto until = last_sent + window; Clock::now() < until) {
        lock.unlock();
        std::this_thread::sleep_until(until);
        lock.lock();
      }
      for (auto& group : outgoing->queue) {
        groups.push_back(std::move(group.records));
        keeps.push_back(std::move(group.keep));
      }
      outgoing->queue.clear();
      outgoing->bytes = 0;
      skipped = std::exchange(outgoing->skipped, false);
    }
    if (skipped) ++sequence;
    const std::vector<TextRecord> records = join_groups(groups);
    for (const std::string& message :
         write_group_messages(instance, sequence, records, max_message_bytes(connection.get()))) {
      // While the connection is down the client keeps what is published in a
      // buffer of its own and sends it once back; past that buffer this
      // fails. Either way nothing is lost for the feed: the other instances
      // see the gap in this instance's numbering and read those ids from the
      // database.
      const natsStatus status =
          natsConnection_Publish(connection.get(), subject.c_str(), message.data(), static_cast<int>(message.size()));
      // While the connection is down the failures are the outage's, told once
      // by LinkState already.
      if (status != NATS_OK && natsConnection_Status(connection.get()) == NATS_CONN_STATUS_CONNECTED) {
        if (const auto count = failed.note()) {
          log::warn(kLogTarget, "Live feed: could not publish {} messages on NATS: {}", count,
                    natsStatus_GetText(status));
        }
      }
    }
    last_sent = Clock::now();
    groups.clear();
    keeps.clear();
  }
}

}  // namespace

boost::asio::awaitable<Result<std::shared_ptr<FeedLink>, GenericError>> FeedLink::open(
    const config::NatsConfig& config, Sender<nats::Delivery> deliveries, std::uint64_t instance,
    std::chrono::milliseconds publish_window, nats::ClientOptions options) {
  std::shared_ptr<FeedLink> link(new FeedLink());
  link->subject_ = feed_subject(config.topic_prefix);
  link->bridge_ = std::make_shared<nats::Bridge>(std::move(deliveries));
  auto state = std::make_shared<LinkState>();
  link->state_ = state;
  options.retry_first_connect = true;
  // This instance's own groups reach its clients straight from the pipeline.
  options.no_echo = true;
  options.security = std::make_shared<const nats::ClientSecurity>(nats::ClientSecurity::from_config(config));
  options.on_connection_change = [state](bool connected) { state->changed(connected); };

  auto connected = co_await nats::connect(nats::server_url(config.host, config.port), link->bridge_, options);
  if (!connected) co_return connected.error();
  link->connection_ = std::move(*connected);
  state->initial(natsConnection_Status(link->connection_.get()) == NATS_CONN_STATUS_CONNECTED);

  // Every instance gets every record: never in a queue group.
  auto subscribed = nats::subscribe(*link->connection_, link->subject_, link->bridge_);
  if (!subscribed) co_return subscribed.error();
  link->subscription_ = std::move(*subscribed);
  // The client sends the subscription without waiting for the server: a round
  // trip first, so that once the feed says it is shared, a record another
  // instance publishes reaches this one. Not while the first connection is
  // still being attempted (the flush would wait for it); a failure changes
  // nothing: the client subscribes again when it reconnects.
  if (natsConnection_Status(link->connection_.get()) == NATS_CONN_STATUS_CONNECTED) {
    (void)co_await nats::flush(link->connection_);
  }

  link->outgoing_ = std::make_shared<Outgoing>();
  try {
    std::thread(publish_for_ever, link->outgoing_, link->connection_, link->subject_, instance, publish_window)
        .detach();
  } catch (const std::exception& e) {
    co_return GenericError(fmt::format("Could not start the live feed's publishing thread: {}", e.what()));
  }
  co_return link;
}

void FeedLink::publish(std::shared_ptr<const void> keep, std::vector<TextRecord> records) {
  if (records.empty()) return;
  std::size_t bytes = 0;
  for (const TextRecord& record : records) bytes += record.text.size() + 1;
  {
    std::lock_guard lock(outgoing_->mutex);
    if (outgoing_->bytes + bytes > kMaxPendingBytes) {
      outgoing_->skipped = true;
      if (const auto count = outgoing_->dropped.note()) {
        log::warn(kLogTarget, "Live feed: {} groups not published: NATS does not keep up", count);
      }
      return;
    }
    outgoing_->bytes += bytes;
    outgoing_->queue.push_back(Outgoing::Group{std::move(keep), std::move(records)});
  }
  outgoing_->ready.notify_one();
}

}  // namespace varrow::feed::shared
