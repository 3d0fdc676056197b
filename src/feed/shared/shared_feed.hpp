#pragma once

// The live feed of several instances (`api.feed: nats`): each publishes the
// groups of records it commits over NATS, a message per group or per few
// groups committed close together (see group_message.hpp), and each sends its clients the records of all, in id
// order, each once (see sequencer.hpp for why the order is by id and what a
// record waits for). The database is asked only about ids that no message
// brought within a short bound, through the store's settled_id.

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "config/nats.hpp"
#include "db/pool.hpp"
#include "feed/registry.hpp"
#include "model/log_record.hpp"
#include "nats/client.hpp"
#include "platform/channel.hpp"

namespace varrow::feed::shared {

struct SharedFeedTiming {
  // After a message is published, how long the groups committed next are
  // gathered before they go out in one (see FeedLink::open).
  std::chrono::milliseconds publish_window{10};
  // How often the database is asked whether the writers seen have ended.
  std::chrono::milliseconds writers_poll{5};
  // How long ids missing below a record that arrived are given to come over
  // NATS (another instance's group committed about the same time) before the
  // database is asked about them.
  std::chrono::milliseconds hole_bound{50};
  // Once the database said that the writers of the missing ids have ended,
  // how long those ids are given to come over NATS before they are read.
  std::chrono::milliseconds missing_grace{25};
  // The pause before asking a database that failed again.
  std::chrono::milliseconds retry{1000};
  // While NATS is unreachable, how often the records the other instances
  // stored are read from the database.
  std::chrono::milliseconds catch_up{1000};
};

// Runs for the life of the process. `local` are the records this instance
// stores; `registry` must be an ordered one. `pool` must reach the primary
// database the instances store into. Without NATS the records of this
// instance still go out, with those of other instances whose ids are lower
// read from the database.
// `on_started` is called once the feed knows the id it begins after: a
// client registered before then would miss the records stored meanwhile, so
// clients are let in only from then on.
boost::asio::awaitable<void> run_shared_feed(Receiver<LogRecord> local, config::NatsConfig nats, db::PoolHandle pool,
                                             RegistryHandle registry, std::function<void()> on_started,
                                             SharedFeedTiming timing = {}, nats::ClientOptions client = {});

}  // namespace varrow::feed::shared
