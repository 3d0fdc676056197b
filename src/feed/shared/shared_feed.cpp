#include "feed/shared/shared_feed.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "feed/shared/horizon.hpp"
#include "feed/shared/nats_link.hpp"
#include "feed/shared/record_reader.hpp"
#include "feed/shared/sequencer.hpp"
#include "log/log.hpp"
#include "log/throttle.hpp"
#include "platform/net.hpp"
#include "platform/spawn.hpp"

namespace varrow::feed::shared {
namespace {

// Records read from the database at once when filling in missing ids.
constexpr std::int64_t kFillPage = 1000;

net::awaitable<void> sleep_for(std::chrono::milliseconds pause) {
  net::steady_timer timer(co_await net::this_coro::executor);
  timer.expires_after(pause);
  (void)co_await timer.async_wait(use_tuple);
}

// This instance's records: shared with the others, and kept for its own clients.
net::awaitable<void> take_local(Receiver<LogRecord> local, std::shared_ptr<FeedLink> link, Sender<LogRecord> arrivals) {
  while (auto record = co_await local.receive()) {
    if (link) {
      auto text = std::make_shared<std::string>();
      record->write_json(*text);
      link->publish(std::move(text));
    }
    if (!arrivals.send(std::move(*record))) co_return;
  }
}

// Every instance's records as NATS delivers them, this one's included (its
// copies are dropped by id). What does not read as a record is dropped.
net::awaitable<void> take_shared(Receiver<nats::Delivery> deliveries, std::shared_ptr<FeedLink> link,
                                 Sender<LogRecord> arrivals) {
  log::ThrottledCount unreadable;
  while (auto delivery = co_await deliveries.receive()) {
    auto record = read_direct_record(delivery->payload);
    if (!record) {
      if (const auto count = unreadable.note()) {
        log::warn(kLogTarget, "Live feed: dropped {} unreadable messages on {}: {}", count, link->subject(),
                  record.error());
      }
      continue;
    }
    if (!arrivals.send(std::move(*record))) co_return;
  }
}

// Not a record: asks the feed to read what the other instances stored from
// the database, as nothing arrives over NATS.
bool is_catch_up(const LogRecord& record) { return record.id == 0; }

// While NATS is unreachable, once a period.
net::awaitable<void> ask_to_catch_up(std::shared_ptr<FeedLink> link, Sender<LogRecord> arrivals,
                                     std::chrono::milliseconds period) {
  for (;;) {
    co_await sleep_for(period);
    if (link && link->connected()) continue;
    if (!arrivals.send(LogRecord{})) co_return;
  }
}

class Feed {
 public:
  // `started_line`, when not empty, is logged once the feed knows where it
  // begins, and then `on_started` is called: a client registered from then on
  // misses no record.
  Feed(Receiver<LogRecord> arrivals, db::PoolHandle pool, RegistryHandle registry, SharedFeedTiming timing,
       std::string started_line, std::function<void()> on_started)
      : arrivals_(std::move(arrivals)),
        pool_(std::move(pool)),
        registry_(std::move(registry)),
        timing_(timing),
        started_line_(std::move(started_line)),
        on_started_(std::move(on_started)) {}

  net::awaitable<void> run() {
    co_await start();
    if (!started_line_.empty()) log::info(kLogTarget, "{}", started_line_);
    if (on_started_) on_started_();
    for (;;) {
      auto first = co_await arrivals_.receive();
      if (!first) co_return;
      keep(std::move(*first));
      take_arrived();
      while (sequencer_.highest_waiting() || catch_up_) {
        const Round round = co_await advance();
        if (round == Round::Failed) co_await sleep_for(timing_.retry);
        if (round == Round::Idle) break;
        take_arrived();
      }
    }
  }

 private:
  void keep(LogRecord record) {
    if (is_catch_up(record)) {
      catch_up_ = true;
    } else {
      sequencer_.add(std::move(record));
    }
  }

  void take_arrived() {
    while (auto record = arrivals_.try_receive()) keep(std::move(*record));
  }

  // The horizon to begin with: the highest id stored, once the transactions
  // that may still commit below it have ended. Records above it come live.
  net::awaitable<void> start() {
    for (;;) {
      auto lease = co_await pool_->get();
      if (lease) {
        auto highest = co_await highest_stored_id(**lease);
        if (highest) {
          auto waited = co_await wait_for_writers(**lease, timing_.writers_poll);
          if (waited) {
            sequencer_.start_at(*highest);
            registry_->advance(*highest);
            co_return;
          }
          report(waited.error());
        } else {
          report(highest.error());
        }
      }
      co_await sleep_for(timing_.retry);
    }
  }

  enum class Round {
    Advanced,  // records up to the highest one waiting were offered
    Idle,      // nothing that waited was a stored record
    Failed,    // the database failed; nothing is lost, the next round goes on from the same horizon
  };

  // One round: waits until every id up to the highest one waiting is visible
  // or never will be, reads from the database those that did not arrive, and
  // offers them all in id order.
  net::awaitable<Round> advance() {
    auto lease = co_await pool_->get();
    if (!lease) co_return Round::Failed;
    // Every record waiting now was visible before it arrived, so none lies
    // above the highest id stored unless it never was a stored record (a
    // message on the feed's subject from something else): such a one would
    // carry the horizon past the ids still to come.
    auto highest = co_await highest_stored_id(**lease);
    if (!highest) {
      report(highest.error());
      co_return Round::Failed;
    }
    std::uint64_t due = 0;
    for (auto dropped = sequencer_.drop_above(*highest); dropped > 0; --dropped) due += foreign_.note();
    if (due > 0) log::warn(kLogTarget, "Live feed: dropped {} records from NATS whose ids are not stored", due);
    auto waiting = sequencer_.highest_waiting();
    // Catching up, everything stored so far is the target.
    if (std::exchange(catch_up_, false) && (!waiting || *waiting < *highest)) waiting = *highest;
    if (!waiting || *waiting <= sequencer_.horizon().value_or(0)) co_return Round::Idle;
    const std::int64_t target = *waiting;
    if (auto waited = co_await wait_for_writers(**lease, timing_.writers_poll); !waited) {
      report(waited.error());
      co_return Round::Failed;
    }
    take_arrived();
    if (sequencer_.missing_through(target) > 0) {
      // Usually they are on their way from another instance.
      co_await sleep_for(timing_.missing_grace);
      take_arrived();
    }
    if (auto first_missing = sequencer_.first_missing_through(target)) {
      // Everything visible up to the target, read once; what is still
      // missing after it never committed.
      std::int64_t after = *first_missing - 1;
      for (bool done = false; !done;) {
        auto page = co_await (*lease)->get_logs_after(after, db::LogFilter{}, kFillPage);
        if (!page) {
          report(page.error());
          co_return Round::Failed;
        }
        done = static_cast<std::int64_t>(page->size()) < kFillPage;
        for (auto& record : *page) {
          if (record.id > target) {
            done = true;
            break;
          }
          after = record.id;
          sequencer_.add(std::move(record));
        }
        if (after >= target) done = true;
      }
    }
    lease->reset();

    for (auto& record : sequencer_.release_through(target)) offer(record);
    registry_->advance(target);
    co_return Round::Advanced;
  }

  void offer(const LogRecord& record) {
    Message message;
    try {
      auto text = std::make_shared<std::string>();
      record.write_json(*text);
      message = std::move(text);
    } catch (const std::exception& e) {
      log::error(kLogTarget, "Live feed: record {} could not be written: {}", record.id, e.what());
      return;
    }
    for (const auto& outbox : registry_->offer_to_all(record, message)) {
      log_send_failure(outbox->peer(), outbox->overflow_reason());
    }
  }

  void report(const db::Error& error) {
    if (const auto count = failures_.note()) {
      log::warn(kLogTarget, "Live feed: the database cannot tell which records are complete ({} times): {}", count,
                error.display());
    }
  }

  Receiver<LogRecord> arrivals_;
  db::PoolHandle pool_;
  RegistryHandle registry_;
  SharedFeedTiming timing_;
  Sequencer sequencer_;
  bool catch_up_ = false;
  log::ThrottledCount failures_{std::chrono::seconds(10)};
  log::ThrottledCount foreign_{std::chrono::seconds(10)};
  const std::string started_line_;
  const std::function<void()> on_started_;
};

}  // namespace

net::awaitable<void> run_shared_feed(Receiver<LogRecord> local, config::NatsConfig nats, db::PoolHandle pool,
                                     RegistryHandle registry, std::function<void()> on_started, SharedFeedTiming timing,
                                     nats::ClientOptions client) {
  const auto executor = co_await net::this_coro::executor;
  auto [arrival_sender, arrival_receiver] = make_channel<LogRecord>();
  auto [delivery_sender, delivery_receiver] = make_channel<nats::Delivery>();

  std::shared_ptr<FeedLink> link;
  std::string started_line;
  auto opened = co_await FeedLink::open(nats, std::move(delivery_sender), std::move(client));
  if (opened) {
    link = std::move(*opened);
    started_line = fmt::format("Live feed: shared with the other instances on NATS subject {}", link->subject());
    spawn_detached(executor, take_shared(std::move(delivery_receiver), link, arrival_sender), "live feed intake");
  } else {
    log::error(kLogTarget, "Live feed: cannot use NATS ({}); clients get the records this instance stores",
               opened.error().message);
  }
  spawn_detached(executor, take_local(std::move(local), link, arrival_sender), "live feed of stored records");
  spawn_detached(executor, ask_to_catch_up(link, arrival_sender, timing.catch_up), "live feed catch-up");

  Feed feed(std::move(arrival_receiver), std::move(pool), std::move(registry), timing, std::move(started_line),
            std::move(on_started));
  co_await feed.run();
}

}  // namespace varrow::feed::shared
