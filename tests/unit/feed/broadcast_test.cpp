// The record broadcast without a network: the per-client bounded queues, the
// registry's replace/remove rules and the broadcaster's fan-out, driven on one
// test-owned io_context so every step is deterministic.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "feed/broadcast.hpp"
#include "feed/registry.hpp"
#include "model/log_record.hpp"
#include "platform/channel.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/records.hpp"

namespace net = boost::asio;
using varrow::LogRecord;
using varrow::feed::ConnectionRegistry;
using varrow::feed::Message;
using varrow::feed::Outbox;
using varrow::feed::OutboxLimits;
using varrow::testing::direct_json;
using varrow::testing::LogCapture;

namespace {

Message text_of_size(std::size_t n, char fill = 'x') { return std::make_shared<const std::string>(n, fill); }

LogRecord feed_record(std::int64_t id, bool with_log_t = true) {
  LogRecord r;
  r.id = id;
  r.lvl = varrow::Level::Warning;
  if (with_log_t) r.log_t = varrow::DateTime::from_parts(1'700'000'000 + id, 0, 3600);
  r.create_t = varrow::DateTime::from_unix_micros(1'700'000'000'000'000 + id);
  r.app = "billing";
  r.meta = nlohmann::json{{"host", "a"}, {"attempt", id}};
  r.msg = "record " + std::to_string(id) + " \"quoted\"\n";
  return r;
}

// An outbox whose writer never runs on its own: the test takes messages itself
// and counts the wake-ups and drops the outbox asks for.
struct Client {
  std::shared_ptr<Outbox> outbox;
  int wakes = 0;
  int drops = 0;

  // Everything waiting, as the writer would take it.
  std::vector<Message> take_all() {
    std::vector<Message> out;
    while (outbox->take(out, std::numeric_limits<std::size_t>::max())) {
    }
    return out;
  }
};

std::unique_ptr<Client> make_client(std::string peer, OutboxLimits limits = {}) {
  auto client = std::make_unique<Client>();
  client->outbox = std::make_shared<Outbox>(
      std::move(peer), [c = client.get()] { ++c->wakes; }, [c = client.get()] { ++c->drops; }, limits);
  return client;
}

}  // namespace

struct BoundCase {
  const char* name;
  OutboxLimits limits;
  std::vector<std::size_t> sizes;  // offered one after another, nothing taken
  std::vector<Outbox::Offer> expected;
};

TEST(Outbox, DropsTheConnectionOnceItsBacklogExceedsTheBound) {
  using Offer = Outbox::Offer;
  const BoundCase cases[] = {
      {"message count", {2, 1000}, {10, 10, 10, 10}, {Offer::Queued, Offer::Queued, Offer::Overflow, Offer::Dropped}},
      {"bytes", {100, 25}, {10, 10, 10, 1}, {Offer::Queued, Offer::Queued, Offer::Overflow, Offer::Dropped}},
      {"bytes exactly at the bound", {100, 30}, {10, 10, 10}, {Offer::Queued, Offer::Queued, Offer::Queued}},
      // A record larger than the whole byte bound still reaches a client with nothing waiting.
      {"oversized into an empty queue", {100, 25}, {50, 1}, {Offer::Queued, Offer::Overflow}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make_client("10.0.0.1:1", c.limits);
    std::vector<Offer> got;
    for (auto size : c.sizes) got.push_back(client->outbox->offer(text_of_size(size)));
    EXPECT_EQ(got, c.expected);
    const bool overflowed = std::find(c.expected.begin(), c.expected.end(), Offer::Overflow) != c.expected.end();
    EXPECT_EQ(client->drops, overflowed ? 1 : 0);
  }
}

TEST(Outbox, DeliversInOfferOrderAndWakesAnIdleWriterOnce) {
  auto client = make_client("10.0.0.1:1", {2, 1000});
  const Message first = text_of_size(3, 'a');
  const Message second = text_of_size(3, 'b');
  const Message third = text_of_size(3, 'c');
  ASSERT_EQ(client->outbox->offer(first), Outbox::Offer::Queued);
  ASSERT_EQ(client->outbox->offer(second), Outbox::Offer::Queued);
  EXPECT_EQ(client->wakes, 1) << "the writer is woken once, then keeps taking";

  // A batch holds what fits in the writer's byte budget, but always one message.
  std::vector<Message> batch;
  ASSERT_TRUE(client->outbox->take(batch, 1));
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].get(), first.get());
  // Taking made room under the count bound.
  EXPECT_EQ(client->outbox->offer(third), Outbox::Offer::Queued);
  EXPECT_EQ(client->wakes, 1);

  batch.clear();
  ASSERT_TRUE(client->outbox->take(batch, 6));
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].get(), second.get());
  EXPECT_EQ(batch[1].get(), third.get());
  EXPECT_TRUE(client->take_all().empty()) << "the writer goes idle";

  // An idle writer must be woken by the next offer, or the client would starve.
  EXPECT_EQ(client->outbox->offer(first), Outbox::Offer::Queued);
  EXPECT_EQ(client->wakes, 2);
  EXPECT_EQ(client->drops, 0);
}

TEST(Outbox, FirstDropMarkWinsSoAFailureIsReportedOnce) {
  auto client = make_client("10.0.0.1:1", {1, 1000});
  ASSERT_EQ(client->outbox->offer(text_of_size(1)), Outbox::Offer::Queued);
  // The writer found a failed send first; what waits is forgotten and the
  // bound going over later is no news.
  EXPECT_TRUE(client->outbox->mark_dropped());
  EXPECT_FALSE(client->outbox->mark_dropped());
  EXPECT_TRUE(client->take_all().empty());
  EXPECT_EQ(client->outbox->offer(text_of_size(1)), Outbox::Offer::Dropped);
  EXPECT_EQ(client->drops, 0);
}

TEST(ConnectionRegistry, ReplacesAnEntryUnderTheSamePeerAndRemovesOnlyItsOwn) {
  ConnectionRegistry registry;
  auto old_client = make_client("127.0.0.1:5000");
  auto new_client = make_client("127.0.0.1:5000");
  auto other = make_client("[::1]:5000");
  registry.insert(old_client->outbox);
  registry.insert(other->outbox);
  registry.insert(new_client->outbox);
  EXPECT_EQ(registry.size(), 2u);

  // The replaced connection's task ends later: it must not take the new entry with it.
  registry.remove(*old_client->outbox);
  EXPECT_EQ(registry.size(), 2u);

  const Message m = text_of_size(4);
  EXPECT_TRUE(registry.offer_to_all(varrow::LogRecord{}, [&] { return m; }).empty());
  EXPECT_TRUE(old_client->take_all().empty()) << "a replaced entry gets nothing";
  EXPECT_EQ(new_client->take_all().size(), 1u);
  EXPECT_EQ(other->take_all().size(), 1u);

  registry.remove(*new_client->outbox);
  registry.remove(*other->outbox);
  EXPECT_EQ(registry.size(), 0u);
}

class Broadcaster : public ::testing::Test {
 protected:
  Broadcaster() {
    LogCapture::instance().clear();
    auto [sender, receiver] = varrow::make_channel<LogRecord>();
    records_ = std::move(sender);
    net::co_spawn(io_, varrow::feed::broadcast_log_records(std::move(receiver), registry_),
                  [this](std::exception_ptr e) {
                    finished_ = true;
                    failed_ = e != nullptr;
                  });
  }

  // Lets the broadcaster take everything sent so far.
  void settle() {
    io_.restart();
    io_.poll();
  }

  // Closes the record channel, waits for the broadcaster to end, and gives
  // back everything each client was handed.
  std::vector<std::vector<Message>> finish(std::vector<Client*> clients) {
    records_.reset();
    EXPECT_TRUE(varrow::testing::run_until(io_, [this] { return finished_; }));
    EXPECT_FALSE(failed_);
    std::vector<std::vector<Message>> out;
    for (auto* c : clients) out.push_back(c->take_all());
    return out;
  }

  net::io_context io_;
  std::shared_ptr<ConnectionRegistry> registry_ = std::make_shared<ConnectionRegistry>();
  std::optional<varrow::Sender<LogRecord>> records_;
  bool finished_ = false;
  bool failed_ = false;
};

TEST_F(Broadcaster, SendsEachRecordOnceToEveryRegisteredClientInChannelOrder) {
  // Taken off the channel with nobody registered: never replayed later.
  records_->send(feed_record(1));
  settle();

  auto a = make_client("127.0.0.1:40001");
  auto b = make_client("[::1]:40002");
  registry_->insert(a->outbox);
  registry_->insert(b->outbox);
  const std::vector<LogRecord> sent = {feed_record(2), feed_record(3, false), feed_record(4)};
  for (const auto& r : sent) records_->send(r);

  auto got = finish({a.get(), b.get()});
  for (const auto& messages : got) {
    ASSERT_EQ(messages.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(*messages[i], direct_json(sent[i]));
  }
  // Written once: both queues hold the very same text.
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[0][i].get(), got[1][i].get());
  EXPECT_TRUE(LogCapture::instance().of_target("varrow::api").empty());
}

TEST_F(Broadcaster, AClientOverItsBoundIsDroppedWithOneWarningWhileOthersGetEverything) {
  auto stalled = make_client("127.0.0.1:40001", {1, 1 << 20});
  auto reading = make_client("127.0.0.1:40002");
  registry_->insert(stalled->outbox);
  registry_->insert(reading->outbox);
  const std::vector<LogRecord> sent = {feed_record(1), feed_record(2), feed_record(3)};
  for (const auto& r : sent) records_->send(r);
  settle();

  EXPECT_EQ(stalled->drops, 1);
  auto warnings = LogCapture::instance().of_target("varrow::api");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, varrow::log::Level::Warn);
  EXPECT_EQ(warnings[0].message, "Could not send record to 127.0.0.1:40001\n\t" + stalled->outbox->overflow_reason());

  auto got = finish({stalled.get(), reading.get()});
  EXPECT_TRUE(got[0].empty()) << "a dropped client's backlog is let go";
  ASSERT_EQ(got[1].size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(*got[1][i], direct_json(sent[i]));
}
