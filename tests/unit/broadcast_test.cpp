// The record broadcast without a network: the per-client bounded queues, the
// registry's replace/remove rules and the broadcaster's fan-out, driven on one
// test-owned io_context so every step is deterministic.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "api/broadcast.hpp"
#include "api/registry.hpp"
#include "channel.hpp"
#include "log_record.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

namespace net = boost::asio;
using varrow::LogRecord;
using varrow::api::ConnectionRegistry;
using varrow::api::make_outbox;
using varrow::api::Message;
using varrow::api::Outbox;
using varrow::api::OutboxLimits;
using varrow::api::OutboxReader;
using varrow::testing::LogCapture;
using varrow::testing::run_until_done;

namespace {

// Shared and immutable, so tests can compare `get()` pointers to prove that a queue holds the same
// object and not a copy of its text.
Message text_of_size(std::size_t n, char fill = 'x') { return std::make_shared<const std::string>(n, fill); }

LogRecord record(std::int64_t id, bool with_log_t = true) {
  LogRecord r;
  r.id = id;
  r.lvl = varrow::Level::Warning;
  // The id shifts both times, so records differ in more than their id: id 2 gives 1'700'000'002
  // here. Without `with_log_t` the field stays unset, which exercises the JSON form of a record
  // that lacks it.
  if (with_log_t) r.log_t = varrow::DateTime::from_parts(1'700'000'000 + id, 0, 3600);
  r.create_t = varrow::DateTime::from_unix_micros(1'700'000'000'000'000 + id);
  r.app = "billing";
  r.meta = nlohmann::json{{"host", "a"}, {"attempt", id}};
  // The quotes and the newline are characters JSON has to escape.
  r.msg = "record " + std::to_string(id) + " \"quoted\"\n";
  return r;
}

// Everything queued for a reader until its outbox is gone.
std::vector<Message> drain(net::io_context& io, OutboxReader& reader) {
  // The lambda captures nothing and takes the reader as a parameter, because a coroutine keeps its
  // parameters in its frame but not the closure it was called on. The loop ends only when `next()`
  // yields nothing, so callers must first release every owner of the outbox.
  return run_until_done(io, [](OutboxReader& r) -> net::awaitable<std::vector<Message>> {
    std::vector<Message> out;
    while (auto m = co_await r.next()) out.push_back(std::move(*m));
    co_return out;
  }(reader));
}

// One client's two queue ends plus a count of its drop callbacks. The callback holds a raw pointer
// to this object, so it must stay at one address while the outbox can still call back.
struct Client {
  std::shared_ptr<Outbox> outbox;
  // Optional because the object must exist before `make_outbox` is called, whose callback needs
  // its address; the reader is filled in afterwards.
  std::optional<OutboxReader> reader;
  int drops = 0;
};

std::unique_ptr<Client> make_client(std::string peer, OutboxLimits limits = {}) {
  auto client = std::make_unique<Client>();
  auto [outbox, reader] = make_outbox(std::move(peer), [c = client.get()] { ++c->drops; }, limits);
  client->outbox = std::move(outbox);
  client->reader.emplace(std::move(reader));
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
  // With 25 bytes allowed, two messages of 10 make 20 and fit; a third would make 30 and
  // overflows. After that even a 1-byte message is answered with `Dropped`. With 30 allowed the
  // same third message still fits, so the bound itself is inclusive.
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
    // The callback runs for the `Overflow` answer alone: offers refused later as `Dropped` must
    // not raise the count to 2.
    EXPECT_EQ(client->drops, overflowed ? 1 : 0);
  }
}

TEST(Outbox, DeliversInOfferOrderAndTakingFreesRoom) {
  net::io_context io;
  auto client = make_client("10.0.0.1:1", {2, 1000});
  const Message first = text_of_size(3, 'a');
  const Message second = text_of_size(3, 'b');
  const Message third = text_of_size(3, 'c');
  ASSERT_EQ(client->outbox->offer(first), Outbox::Offer::Queued);
  ASSERT_EQ(client->outbox->offer(second), Outbox::Offer::Queued);

  // Two messages fill the count bound of 2, so the third offer below can be queued only because
  // this one was taken.
  auto taken = run_until_done(io, client->reader->next());
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->get(), first.get());
  EXPECT_EQ(client->outbox->offer(third), Outbox::Offer::Queued);

  client->outbox.reset();  // the registry let go: the reader drains, then ends
  auto rest = drain(io, *client->reader);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].get(), second.get());
  EXPECT_EQ(rest[1].get(), third.get());
  EXPECT_EQ(client->drops, 0);
}

TEST(Outbox, FirstDropMarkWinsSoAFailureIsReportedOnce) {
  auto client = make_client("10.0.0.1:1", {1, 1000});
  // The writer found a failed send first; the bound going over later is no news.
  EXPECT_TRUE(client->reader->mark_dropped());
  EXPECT_FALSE(client->reader->mark_dropped());
  // The queue is empty and one byte would fit, so the refusal comes from the mark alone. The
  // callback stays silent too, since the reader's side set the mark.
  EXPECT_EQ(client->outbox->offer(text_of_size(1)), Outbox::Offer::Dropped);
  EXPECT_EQ(client->drops, 0);
}

TEST(ConnectionRegistry, ReplacesAnEntryUnderTheSamePeerAndRemovesOnlyItsOwn) {
  net::io_context io;
  ConnectionRegistry registry;
  auto old_client = make_client("127.0.0.1:5000");
  auto new_client = make_client("127.0.0.1:5000");
  auto other = make_client("[::1]:5000");
  registry.insert(old_client->outbox);
  registry.insert(other->outbox);
  registry.insert(new_client->outbox);
  // Three inserts leave two entries, because the first and third share a peer text.
  EXPECT_EQ(registry.size(), 2u);

  // The replaced connection's task ends later: it must not take the new entry with it.
  registry.remove(*old_client->outbox);
  EXPECT_EQ(registry.size(), 2u);

  const Message m = text_of_size(4);
  EXPECT_TRUE(registry.offer_to_all(m).empty());
  // The test's own reference is the last one, as the registry gave up its own on replacement.
  // Without this reset the drain would wait for more messages.
  old_client->outbox.reset();
  EXPECT_TRUE(drain(io, *old_client->reader).empty()) << "a replaced entry gets nothing";

  registry.remove(*new_client->outbox);
  registry.remove(*other->outbox);
  EXPECT_EQ(registry.size(), 0u);
  new_client->outbox.reset();
  other->outbox.reset();
  EXPECT_EQ(drain(io, *new_client->reader).size(), 1u);
  EXPECT_EQ(drain(io, *other->reader).size(), 1u);
}

// Runs the real broadcaster coroutine on a context that moves only when a test drives it. Tests
// send through `records_`, call `settle()` where the order against registration matters, and end
// with `finish()`, which can be used once because it gives up the sender.
class Broadcaster : public ::testing::Test {
 protected:
  Broadcaster() {
    // The capture is a process-wide instance, so lines from earlier tests would otherwise be
    // counted here.
    LogCapture::instance().clear();
    auto [sender, receiver] = varrow::make_channel<LogRecord>();
    records_ = std::move(sender);
    net::co_spawn(io_, varrow::api::broadcast_log_records(std::move(receiver), registry_),
                  [this](std::exception_ptr e) {
                    finished_ = true;
                    failed_ = e != nullptr;
                  });
  }

  // Lets the broadcaster take everything sent so far.
  void settle() {
    // A context that ran out of work stays stopped, and `poll()` would then return without running
    // anything.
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
    for (auto* c : clients) {
      // The registry and the client both own the outbox; both must let go before the drain can
      // end.
      registry_->remove(*c->outbox);
      c->outbox.reset();
      out.push_back(drain(io_, *c->reader));
    }
    return out;
  }

  // Declared first, so it is destroyed after the registry and the sender.
  net::io_context io_;
  std::shared_ptr<ConnectionRegistry> registry_ = std::make_shared<ConnectionRegistry>();
  // Optional so that `finish()` can destroy the sender, and so close the channel, while the
  // fixture lives on.
  std::optional<varrow::Sender<LogRecord>> records_;
  bool finished_ = false;
  bool failed_ = false;
};

TEST_F(Broadcaster, SendsEachRecordOnceToEveryRegisteredClientInChannelOrder) {
  // Taken off the channel with nobody registered: never replayed later.
  records_->send(record(1));
  // Without this, record 1 would still be in the channel when the clients register, and each would
  // get four messages instead of three.
  settle();

  auto a = make_client("127.0.0.1:40001");
  auto b = make_client("[::1]:40002");
  registry_->insert(a->outbox);
  registry_->insert(b->outbox);
  const std::vector<LogRecord> sent = {record(2), record(3, false), record(4)};
  for (const auto& r : sent) records_->send(r);

  auto got = finish({a.get(), b.get()});
  for (const auto& messages : got) {
    ASSERT_EQ(messages.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(*messages[i], sent[i].to_json());
  }
  // Written once: both queues hold the very same text.
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[0][i].get(), got[1][i].get());
  EXPECT_TRUE(LogCapture::instance().of_target("varrow::api").empty());
}

TEST_F(Broadcaster, AClientOverItsBoundIsDroppedWithOneWarningWhileOthersGetEverything) {
  // The byte bound of 1048576 is far above these records, so the count of 1 decides: record 1 is
  // queued and record 2 overflows.
  auto stalled = make_client("127.0.0.1:40001", {1, 1 << 20});
  auto reading = make_client("127.0.0.1:40002");
  registry_->insert(stalled->outbox);
  registry_->insert(reading->outbox);
  const std::vector<LogRecord> sent = {record(1), record(2), record(3)};
  for (const auto& r : sent) records_->send(r);
  // Nobody reads meanwhile, so the backlog stays. Record 3 must add neither a second drop nor a
  // second warning.
  settle();

  EXPECT_EQ(stalled->drops, 1);
  auto warnings = LogCapture::instance().of_target("varrow::api");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, varrow::log::Level::Warn);
  // Read before `finish()`, which resets the outbox that supplies the reason.
  EXPECT_EQ(warnings[0].message, "Could not send record to 127.0.0.1:40001\n\t" + stalled->outbox->overflow_reason());

  auto got = finish({stalled.get(), reading.get()});
  EXPECT_EQ(got[0].size(), 1u) << "only what fit before the bound";
  ASSERT_EQ(got[1].size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(*got[1][i], sent[i].to_json());
}
