#include "feed/shared/shared_feed.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "feed/shared/group_message.hpp"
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
// The instances whose numbering is followed to notice a lost message; past
// it the followed ones are forgotten (only something that is no instance
// makes up that many).
constexpr std::size_t kMaxFollowedInstances = 1024;

net::awaitable<void> sleep_for(std::chrono::milliseconds pause) {
  net::steady_timer timer(co_await net::this_coro::executor);
  timer.expires_after(pause);
  (void)co_await timer.async_wait(use_tuple);
}

// What reaches the feed task.
struct Arrival {
  enum class Kind {
    Records,  // `batch`: records known to be visible
    Read,     // ids from `first` to `last` hold committed records that no message brought: read them now
    CatchUp,  // NATS is unreachable: read what the other instances stored
    Tick,     // a hole is open: see whether it is old enough to ask about
  };
  Kind kind = Kind::Tick;
  Batch batch;
  std::int64_t first = 0;
  std::int64_t last = 0;
};

Arrival signal(Arrival::Kind kind) {
  Arrival arrival;
  arrival.kind = kind;
  return arrival;
}

// Records with their direct JSON texts written once, one after the other
// into one text, which both the message published and the local clients
// take their views from.
struct Written {
  std::vector<LogRecord> records;
  std::string texts;
};

Batch written_batch(std::vector<LogRecord> records) {
  auto written = std::make_shared<Written>();
  written->records = std::move(records);
  std::vector<std::size_t> ends;
  ends.reserve(written->records.size());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < written->records.size(); ++i) {
    const std::size_t before = written->texts.size();
    try {
      written->records[i].write_json(written->texts);
    } catch (const std::exception& e) {
      written->texts.resize(before);
      log::error(kLogTarget, "Live feed: record {} could not be written: {}", written->records[i].id, e.what());
      continue;
    }
    if (kept != i) written->records[kept] = std::move(written->records[i]);
    ends.push_back(written->texts.size());
    ++kept;
  }
  written->records.resize(kept);
  Batch batch;
  batch.records.reserve(kept);
  const std::string_view texts = written->texts;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < kept; ++i) {
    batch.records.push_back(
        TextRecord{written->records[i].id, texts.substr(begin, ends[i] - begin), &written->records[i]});
    begin = ends[i];
  }
  batch.keep = std::move(written);
  batch.arrived = Clock::now();
  return batch;
}

// Sorted by id and without copies, as a batch must be; what the pipeline
// hands over is so already.
void in_id_order(std::vector<LogRecord>& records) {
  auto by_id = [](const LogRecord& a, const LogRecord& b) { return a.id < b.id; };
  if (std::is_sorted(records.begin(), records.end(), by_id)) return;
  std::stable_sort(records.begin(), records.end(), by_id);
  records.erase(
      std::unique(records.begin(), records.end(), [](const LogRecord& a, const LogRecord& b) { return a.id == b.id; }),
      records.end());
}

// This instance's records: shared with the others per group the pipeline
// committed (groups close together in one message), and kept for its own
// clients.
net::awaitable<void> take_local(Receiver<LogRecord> local, std::shared_ptr<FeedLink> link, Sender<Arrival> arrivals) {
  while (auto first = co_await local.receive()) {
    std::vector<LogRecord> group;
    group.push_back(std::move(*first));
    // The pipeline hands a committed group over in one go: one turn of the
    // executor lets the rest of it in.
    co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
    while (auto more = local.try_receive()) group.push_back(std::move(*more));
    in_id_order(group);
    Arrival arrival{Arrival::Kind::Records, written_batch(std::move(group))};
    if (arrival.batch.records.empty()) continue;
    if (link) link->publish(arrival.batch.keep, arrival.batch.records);
    if (!arrivals.send(std::move(arrival))) co_return;
  }
}

// The other instances' messages as NATS delivers them. An instance's
// messages are numbered one by one, so a number skipped is a message lost
// (NATS dropped it, or its publisher could not keep up): the ids between
// the instance's last message before it and the one after are read from
// the database at once, as they are committed.
net::awaitable<void> take_shared(Receiver<nats::Delivery> deliveries, std::shared_ptr<FeedLink> link,
                                 std::uint64_t instance, Sender<Arrival> arrivals) {
  struct Heard {
    std::uint64_t sequence = 0;
    std::int64_t last = 0;
  };
  std::unordered_map<std::uint64_t, Heard> heard;
  log::ThrottledCount unreadable;
  while (auto delivery = co_await deliveries.receive()) {
    link->taken(*delivery);
    // The link asks the server not to echo this instance's own messages; one
    // that comes anyway (a server that ignores the request) is skipped, as
    // its records went to the clients straight from the pipeline.
    if (group_instance(delivery->payload) == instance) continue;
    auto payload = std::make_shared<const std::string>(std::move(delivery->payload));
    auto message = read_group(*payload);
    if (!message) {
      if (const auto count = unreadable.note()) {
        log::warn(kLogTarget, "Live feed: dropped {} unreadable messages on {}: {}", count, link->subject(),
                  message.error());
      }
      continue;
    }
    const GroupHeader& header = message->header;
    if (heard.size() >= kMaxFollowedInstances && !heard.contains(header.instance)) heard.clear();
    Heard& before = heard[header.instance];
    if (before.sequence != 0 && header.sequence > before.sequence + 1 && header.first > before.last + 1) {
      if (!arrivals.send(Arrival{Arrival::Kind::Read, {}, before.last + 1, header.first - 1})) co_return;
    }
    if (header.sequence > before.sequence) before = Heard{header.sequence, std::max(before.last, header.last)};
    Arrival arrival;
    if (header.count == 0) {
      arrival = Arrival{Arrival::Kind::Read, {}, header.first, header.last};
    } else {
      arrival.kind = Arrival::Kind::Records;
      arrival.batch.records = std::move(message->records);
      arrival.batch.keep = std::move(payload);
      arrival.batch.arrived = Clock::now();
    }
    if (!arrivals.send(std::move(arrival))) co_return;
  }
}

// While NATS is unreachable, once a period.
net::awaitable<void> ask_to_catch_up(std::shared_ptr<FeedLink> link, Sender<Arrival> arrivals,
                                     std::chrono::milliseconds period) {
  for (;;) {
    co_await sleep_for(period);
    if (link && link->connected()) continue;
    if (!arrivals.send(signal(Arrival::Kind::CatchUp))) co_return;
  }
}

// While a hole is open, so that its age is looked at when nothing arrives.
net::awaitable<void> tick_while_open(std::shared_ptr<const std::atomic<bool>> hole_open, Sender<Arrival> arrivals,
                                     std::chrono::milliseconds period) {
  for (;;) {
    co_await sleep_for(period);
    if (!hole_open->load(std::memory_order_relaxed)) continue;
    if (!arrivals.send(signal(Arrival::Kind::Tick))) co_return;
  }
}

// Drawn once per process: what tells this instance's messages from the others'.
std::uint64_t draw_instance() {
  std::uint64_t drawn = 0;
  try {
    std::random_device device;
    drawn = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  } catch (const std::exception&) {
    // No source of randomness: the clock and the process id differ enough.
  }
  drawn ^= static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(::getpid()) << 40);
  return drawn == 0 ? 1 : drawn;
}

std::optional<LogRecord> read_text(std::string_view text) {
  auto record = read_direct_record(text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

class Feed {
 public:
  // `started_line`, when not empty, is logged once the feed knows where it
  // begins, and then `on_started` is called: a client registered from then on
  // misses no record.
  Feed(Receiver<Arrival> arrivals, db::PoolHandle pool, RegistryHandle registry, SharedFeedTiming timing,
       std::shared_ptr<std::atomic<bool>> hole_open, std::string started_line, std::function<void()> on_started)
      : arrivals_(std::move(arrivals)),
        pool_(std::move(pool)),
        registry_(std::move(registry)),
        timing_(timing),
        hole_open_(std::move(hole_open)),
        started_line_(std::move(started_line)),
        on_started_(std::move(on_started)) {}

  net::awaitable<void> run() {
    co_await start();
    if (!started_line_.empty()) log::info(kLogTarget, "{}", started_line_);
    if (on_started_) on_started_();
    for (;;) {
      auto first = co_await arrivals_.receive();
      if (!first) co_return;
      take(std::move(*first));
      take_arrived();
      co_await settle();
    }
  }

 private:
  enum class Step { Idle, Done, Failed };

  void take(Arrival arrival) {
    switch (arrival.kind) {
      case Arrival::Kind::Records: sequencer_.add(std::move(arrival.batch)); break;
      case Arrival::Kind::Read: reads_.push_back({arrival.first, arrival.last}); break;
      case Arrival::Kind::CatchUp: catch_up_ = true; break;
      case Arrival::Kind::Tick: break;
    }
  }

  void take_arrived() {
    while (auto arrival = arrivals_.try_receive()) take(std::move(*arrival));
  }

  // The horizon to begin with: the highest id stored, once the transactions
  // that may still commit below it have ended. Records above it come live.
  net::awaitable<void> start() {
    for (;;) {
      auto lease = co_await pool_->get();
      if (lease) {
        auto settled = co_await (*lease)->settled_id(timing_.writers_poll);
        if (settled) {
          sequencer_.start_at(*settled);
          registry_->advance(*settled);
          co_return;
        }
        report(settled.error());
      }
      co_await sleep_for(timing_.retry);
    }
  }

  // Sends what may go now, and does what the arrivals asked of the database,
  // until nothing is left to do before more arrives.
  net::awaitable<void> settle() {
    for (;;) {
      offer(sequencer_.release_ready());
      Step step = Step::Idle;
      if (!reads_.empty()) {
        step = co_await read_committed();
      } else if (catch_up_) {
        step = co_await resolve(/*catching_up=*/true);
      } else if (const auto since = sequencer_.hole_since(); since && Clock::now() - *since >= timing_.hole_bound) {
        step = co_await resolve(/*catching_up=*/false);
      }
      if (step == Step::Idle) break;
      if (step == Step::Failed) co_await sleep_for(timing_.retry);
      take_arrived();
    }
    hole_open_->store(sequencer_.waiting() > 0, std::memory_order_relaxed);
  }

  // Ids that hold committed records no message brought: read at once.
  net::awaitable<Step> read_committed() {
    const auto [first, last] = reads_.front();
    const std::int64_t from = std::max(first, sequencer_.horizon().value_or(0) + 1);
    if (from <= last && !co_await read_stored(from, last)) co_return Step::Failed;
    reads_.pop_front();
    co_return Step::Done;
  }

  // Adds every record from `first` through `last` that the database holds.
  net::awaitable<bool> read_stored(std::int64_t first, std::int64_t last) {
    auto lease = co_await pool_->get();
    if (!lease) co_return false;
    std::int64_t after = first - 1;
    while (after < last) {
      auto page = co_await (*lease)->get_logs_after(after, db::LogFilter{}, kFillPage);
      if (!page) {
        report(page.error());
        co_return false;
      }
      const bool whole = static_cast<std::int64_t>(page->size()) == kFillPage;
      std::erase_if(*page, [&](const LogRecord& record) { return record.id > last; });
      if (page->empty()) break;
      after = page->back().id;
      sequencer_.add(written_batch(std::move(*page)));
      if (!whole) break;
    }
    co_return true;
  }

  // Asks the database about the ids missing below what waits (or, catching
  // up, about everything stored): once the transactions that could still
  // commit them have ended, those that did not arrive are read, and the
  // rest never committed.
  net::awaitable<Step> resolve(bool catching_up) {
    std::optional<std::int64_t> settled;
    {
      auto lease = co_await pool_->get();
      if (!lease) co_return Step::Failed;
      auto answer = co_await (*lease)->settled_id(timing_.writers_poll);
      if (!answer) {
        report(answer.error());
        co_return Step::Failed;
      }
      settled = *answer;
    }
    // Every record waiting now was visible before the question, so none lies
    // above the settled id unless it never was a stored record (a message on
    // the feed's subject from something else): such a one would carry the
    // horizon past the ids still to come.
    std::uint64_t due = 0;
    for (auto dropped = sequencer_.drop_above(*settled); dropped > 0; --dropped) due += foreign_.note();
    if (due > 0) log::warn(kLogTarget, "Live feed: dropped {} records from NATS whose ids are not stored", due);
    catch_up_ = false;
    std::optional<std::int64_t> target = catching_up ? settled : sequencer_.highest_waiting();
    if (!target || *target <= sequencer_.horizon().value_or(0)) co_return Step::Done;

    take_arrived();
    offer(sequencer_.release_ready());
    if (*sequencer_.horizon() < *target) {
      // Usually they are on their way from another instance.
      co_await sleep_for(timing_.missing_grace);
      take_arrived();
      offer(sequencer_.release_ready());
    }
    if (*sequencer_.horizon() < *target && !co_await read_stored(*sequencer_.horizon() + 1, *target)) {
      co_return Step::Failed;
    }
    offer(sequencer_.release_through(*target));
    co_return Step::Done;
  }

  void offer(const Released& released) {
    const auto horizon = sequencer_.horizon();
    if (!horizon) return;
    if (released.records.empty() && offered_ == horizon) return;
    offered_ = horizon;
    for (const auto& outbox : registry_->offer_texts(released.records, *horizon, read_text)) {
      log_send_failure(outbox->peer(), outbox->overflow_reason());
    }
  }

  void report(const db::Error& error) {
    if (const auto count = failures_.note()) {
      log::warn(kLogTarget, "Live feed: the database cannot tell which records are complete ({} times): {}", count,
                error.display());
    }
  }

  Receiver<Arrival> arrivals_;
  db::PoolHandle pool_;
  RegistryHandle registry_;
  SharedFeedTiming timing_;
  std::shared_ptr<std::atomic<bool>> hole_open_;
  Sequencer sequencer_;
  std::deque<std::pair<std::int64_t, std::int64_t>> reads_;
  bool catch_up_ = false;
  std::optional<std::int64_t> offered_;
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
  auto [arrival_sender, arrival_receiver] = make_channel<Arrival>();
  auto [delivery_sender, delivery_receiver] = make_channel<nats::Delivery>();
  const std::uint64_t instance = draw_instance();

  std::shared_ptr<FeedLink> link;
  std::string started_line;
  auto opened =
      co_await FeedLink::open(nats, std::move(delivery_sender), instance, timing.publish_window, std::move(client));
  if (opened) {
    link = std::move(*opened);
    started_line = fmt::format("Live feed: shared with the other instances on NATS subject {}", link->subject());
    spawn_detached(executor, take_shared(std::move(delivery_receiver), link, instance, arrival_sender),
                   "live feed intake");
  } else {
    log::error(kLogTarget, "Live feed: cannot use NATS ({}); clients get the records this instance stores",
               opened.error().message);
  }
  spawn_detached(executor, take_local(std::move(local), link, arrival_sender), "live feed of stored records");
  spawn_detached(executor, ask_to_catch_up(link, arrival_sender, timing.catch_up), "live feed catch-up");
  auto hole_open = std::make_shared<std::atomic<bool>>(false);
  spawn_detached(
      executor,
      tick_while_open(hole_open, arrival_sender, std::max(timing.hole_bound / 2, std::chrono::milliseconds(1))),
      "live feed hole watch");

  Feed feed(std::move(arrival_receiver), std::move(pool), std::move(registry), timing, std::move(hole_open),
            std::move(started_line), std::move(on_started));
  co_await feed.run();
}

}  // namespace varrow::feed::shared
