/*
 * Runs the log pipeline from end to end on a single `io_context`, with scripted adapters at one
 * side and an in-memory store behind a one-store pool at the other. Requests go from the adapters
 * through the pipeline into the store, and the stored records go through a channel to a collector
 * that fills `PipelineRun::records`. The tests drive the context with `run_until`, then check the
 * records, the counters that the store and the pool keep, and the captured log lines. The log
 * capture is shared by the whole process, so each test clears it before it starts anything.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pipeline.hpp"
#include "spawn.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

namespace net = boost::asio;
using varrow::DateTime;
using varrow::GenericError;
using varrow::Level;
using varrow::LogRecord;
using varrow::LogRequest;
using varrow::make_channel;
using varrow::Receiver;
using varrow::Result;
using varrow::Sender;
using varrow::spawn_detached;
using varrow::testing::LogCapture;
using varrow::testing::run_until;
namespace db = varrow::db;
namespace interface = varrow::interface;
namespace pipeline = varrow::pipeline;
namespace vlog = varrow::log;

namespace {

// Builds an Info request whose log time has a one-hour offset, so the `to_utc` call in
// `MemoryStore::store_log` has something to convert.
LogRequest request(std::string msg) {
  LogRequest r;
  r.lvl = Level::Info;
  r.log_t = DateTime::from_parts(1614848400, 0, 3600);
  r.app = "test";
  r.msg = std::move(msg);
  return r;
}

// Sends its requests, yielding between sends so that the pipeline runs
// meanwhile, then ends with `outcome`.
class ScriptedAdapter final : public interface::LogRequestPort {
 public:
  ScriptedAdapter(std::vector<std::string> messages, std::optional<std::string> failure)
      : messages_(std::move(messages)), failure_(std::move(failure)) {}

  net::awaitable<Result<void, GenericError>> start(Sender<LogRequest> sender) override {
    for (auto& m : messages_) {
      sender.send(request(m));
      co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
    }
    // The failure comes only after all messages are sent. With an empty message list the adapter
    // fails at once.
    if (failure_) co_return GenericError(*failure_);
    co_return Result<void, GenericError>{};
  }

 private:
  std::vector<std::string> messages_;
  std::optional<std::string> failure_;
};

// An in-memory store that refuses messages starting with "reject" and checks
// that it is never used by two borrowers at once.
struct MemoryStore final : db::DbPort {
  std::int64_t next_id = 1;
  // Counts the `store_log` calls between their entry and their return from the simulated round
  // trip.
  std::atomic<int> in_use{0};
  bool overlapped = false;

  net::awaitable<Result<LogRecord, db::Error>> store_log(const LogRequest& r) override {
    // `fetch_add` returns the value before the addition, so anything but 0 means another call is
    // still in flight. The flag is never reset, so one overlap anywhere in a run stays visible.
    if (in_use.fetch_add(1) != 0) overlapped = true;
    // Let other work run while a store is in flight, as a real round trip would.
    co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
    // Leaves before the reject check, so that a refused request also brings the counter back to 0.
    // Otherwise the next call would be taken for an overlap.
    in_use.fetch_sub(1);
    // `rfind` with position 0 matches only at the start of the message. A refused request uses up
    // no id, so the ids of stored records have no gaps.
    if (r.msg.rfind("reject", 0) == 0) co_return db::Error{db::ErrorKind::Unknown, "constraint violated"};
    LogRecord rec;
    // Ids start at 1, so `next_id` is one more than the number of records stored. After two stores
    // it is 3, which the closed-channel test waits for.
    rec.id = next_id++;
    rec.lvl = r.lvl;
    rec.log_t = r.log_t.to_utc();
    rec.create_t = DateTime::from_parts(1614848400, 0);
    rec.app = r.app;
    rec.meta = r.meta;
    rec.msg = r.msg;
    co_return rec;
  }
  net::awaitable<Result<std::vector<LogRecord>, db::Error>> get_logs(const db::LogFilter&) override {
    co_return std::vector<LogRecord>{};
  }
  net::awaitable<Result<std::vector<LogRecord>, db::Error>> get_logs_after(std::int64_t, const db::LogFilter&, Level,
                                                                          std::int64_t) override {
    co_return std::vector<LogRecord>{};
  }
  net::awaitable<Result<std::vector<std::string>, db::Error>> get_apps() override {
    co_return std::vector<std::string>{};
  }
};

// Lends its one store; fails every get whose turn is listed in `failing_gets`.
struct OneStorePool final : db::Pool {
  MemoryStore store;
  std::set<int> failing_gets;
  int gets = 0;
  int lent = 0;
  int max_lent = 0;

  net::awaitable<Result<db::Lease, db::PoolError>> get() override {
    // Turns are counted from 0 and a failing get uses up its turn too: with `{1}` the first get
    // succeeds, the second fails and the third succeeds again.
    if (failing_gets.count(gets++)) co_return db::PoolError{};
    max_lent = std::max(max_lent, ++lent);
    // The lease's deleter only lowers `lent`. The store is a member of the pool and must not be
    // deleted, and the pool must outlive its leases because the deleter holds a plain `this`.
    co_return db::Lease(&store, [this](db::DbPort*) { --lent; });
  }
};

// Holds what one run needs. The collector writes to `records` by reference, so the object has to
// stay in place while the context runs.
struct PipelineRun {
  net::io_context context;
  std::shared_ptr<OneStorePool> pool = std::make_shared<OneStorePool>();
  std::vector<LogRecord> records;

  // Takes the receiver by value, so the coroutine owns it until the loop ends. An empty result
  // from `receive` ends the loop.
  static net::awaitable<void> collect(Receiver<LogRecord> receiver, std::vector<LogRecord>& out) {
    while (auto r = co_await receiver.receive()) out.push_back(std::move(*r));
  }

  // Starts the pipeline with the adapters; records go to `records` unless `drop_receiver`.
  void start(std::vector<std::unique_ptr<interface::LogRequestPort>> adapters, bool drop_receiver = false) {
    auto [sender, receiver] = make_channel<LogRecord>();
    if (drop_receiver) {
      // The receiver moves into a local that dies at the end of this block, so the channel is
      // already closed when the pipeline is spawned below.
      auto gone = std::move(receiver);
    } else {
      spawn_detached(context, collect(std::move(receiver), records), "collector");
    }
    spawn_detached(context, pipeline::run(std::move(adapters), pool, std::move(sender), context.get_executor()),
                   "pipeline");
  }
};

// Makes a list of two adapters. The second one sends nothing by default and then ends with
// success, or with `b_failure` if one is given.
std::vector<std::unique_ptr<interface::LogRequestPort>> adapters(
    std::vector<std::string> a, std::vector<std::string> b = {}, std::optional<std::string> b_failure = {}) {
  std::vector<std::unique_ptr<interface::LogRequestPort>> list;
  list.push_back(std::make_unique<ScriptedAdapter>(std::move(a), std::nullopt));
  list.push_back(std::make_unique<ScriptedAdapter>(std::move(b), std::move(b_failure)));
  return list;
}

}  // namespace

TEST(Pipeline, StoresOneAtATimeAndForwardsInArrivalOrder) {
  LogCapture::instance().clear();
  PipelineRun run;
  std::vector<std::string> first, second;
  for (int i = 0; i < 50; ++i) first.push_back("a" + std::to_string(i));
  for (int i = 0; i < 50; ++i) second.push_back("b" + std::to_string(i));
  run.start(adapters(first, second));
  // All 100 requests must come out as records, 50 from each adapter. The order between the two
  // adapters is left open.
  ASSERT_TRUE(run_until(run.context, [&] { return run.records.size() == 100; }));

  // Ids are given in storing order, so records leave in the order they were stored,
  // and each adapter's requests keep their own order.
  std::vector<std::string> from_a, from_b;
  for (std::size_t i = 0; i < run.records.size(); ++i) {
    // The store numbers records as it stores them, so id `i + 1` at index `i` shows that none was
    // lost, doubled or overtaken on the way to the collector.
    EXPECT_EQ(run.records[i].id, static_cast<std::int64_t>(i + 1));
    (run.records[i].msg[0] == 'a' ? from_a : from_b).push_back(run.records[i].msg);
  }
  EXPECT_EQ(from_a, first);
  EXPECT_EQ(from_b, second);
  EXPECT_FALSE(run.pool->store.overlapped);
  EXPECT_EQ(run.pool->max_lent, 1);
  EXPECT_EQ(run.pool->lent, 0);
  // Success of an adapter is not logged, and nothing above Debug is logged for stored records.
  EXPECT_TRUE(LogCapture::instance().of_target("varrow").empty());
}

TEST(Pipeline, FailuresAreLoggedAndTheLoopGoesOn) {
  LogCapture::instance().clear();
  PipelineRun run;
  run.pool->failing_gets = {1};  // the second request finds no connection
  // "one" is stored, "two" meets the failing get, "reject-three" gets a lease but is refused by
  // the store, and "four" is stored again. That leaves two records and two warnings or errors, and
  // the second adapter's failure adds a third line.
  run.start(adapters({"one", "two", "reject-three", "four"}, {}, "Could not connect to NATS server"));
  ASSERT_TRUE(run_until(run.context, [&] { return run.records.size() == 2; }));
  // The condition is never true, so this just keeps the context running for 50 ms. A surplus
  // record or log line then has time to show up before the exact counts are checked.
  run_until(run.context, [] { return false; }, std::chrono::milliseconds(50));

  ASSERT_EQ(run.records.size(), 2u);
  EXPECT_EQ(run.records[0].msg, "one");
  EXPECT_EQ(run.records[1].msg, "four");
  EXPECT_EQ(run.pool->lent, 0);

  auto lines = LogCapture::instance().of_target("varrow");
  // The lines are looked up without regard to order, since the second adapter's failure isn't tied
  // to the progress of the first one's requests.
  std::vector<std::pair<vlog::Level, std::string>> seen;
  for (const auto& l : lines) seen.emplace_back(l.level, l.message);
  using P = std::pair<vlog::Level, std::string>;
  EXPECT_NE(std::find(seen.begin(), seen.end(), P{vlog::Level::Error, "Could not connect to NATS server"}), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), P{vlog::Level::Warn, "Could not get db client from pool"}), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), P{vlog::Level::Error, "Couldn't store record: constraint violated"}),
            seen.end());
  EXPECT_EQ(seen.size(), 3u);
}

TEST(Pipeline, ClosedRecordChannelWarnsPerRecordAndKeepsStoring) {
  LogCapture::instance().clear();
  PipelineRun run;
  run.start(adapters({"x", "y"}), /*drop_receiver=*/true);
  // No record can reach a collector here, so progress is read from the store: `next_id` is 3 once
  // both requests are stored.
  ASSERT_TRUE(run_until(run.context, [&] { return run.pool->store.next_id == 3; }));
  // The warning for a record can only follow its store, so the context runs a little longer to let
  // the last one be logged.
  run_until(run.context, [] { return false; }, std::chrono::milliseconds(20));
  auto lines = LogCapture::instance().of_target("varrow");
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.level, vlog::Level::Warn);
    EXPECT_EQ(l.message, "Could not send LogRecord into channel.\n\tsending into a closed channel");
  }
}
