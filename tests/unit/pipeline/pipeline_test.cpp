/*
 * Runs the pipeline from submitted request to emitted record against an in-memory store.
 * PipelineRun ties the parts together: adapters or the test itself submit requests, the pipeline
 * borrows the store from OneStorePool and stores them in groups, and a collector coroutine drains
 * the resulting records into a vector. The work happens on one io_context that the tests drive
 * through run_until, so what is submitted before that call is already waiting when the pipeline
 * first looks. Faults are switched on through fields of the store and the pool. The log capture is
 * shared between tests, so each test clears it before its run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pipeline/pipeline.hpp"
#include "platform/spawn.hpp"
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
namespace ingest = varrow::ingest;
namespace pipeline = varrow::pipeline;
namespace vlog = varrow::log;

namespace {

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
class ScriptedAdapter final : public ingest::LogRequestPort {
 public:
  ScriptedAdapter(std::vector<std::string> messages, std::optional<std::string> failure)
      : messages_(std::move(messages)), failure_(std::move(failure)) {}

  net::awaitable<Result<void, GenericError>> start(varrow::ingest::RequestSender sender) override {
    for (auto& m : messages_) {
      // request takes its text by value, so m is copied and still whole when its size is read.
      sender.submit(request(m), m.size());
      // Posting to its own executor puts this coroutine behind work that is already queued, so the
      // other adapter and the pipeline get their turn between two sends.
      co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
    }
    // The failure is returned after the messages went out, so requests submitted earlier may still
    // be on their way to the store.
    if (failure_) co_return GenericError(*failure_);
    co_return Result<void, GenericError>{};
  }

 private:
  std::vector<std::string> messages_;
  std::optional<std::string> failure_;
};

// An in-memory store that refuses messages starting with "reject" (a fault
// of the data: a batch holding one stores nothing), fails with a lost
// connection while `down`, and checks that it is never used by two borrowers
// at once.
struct MemoryStore final : db::DbPort {
  // Grows by one for each row written, so next_id minus 1 is the number of rows stored so far.
  std::int64_t next_id = 1;
  std::atomic<int> in_use{0};
  bool overlapped = false;
  bool down = false;
  // Gets an entry when a call has stored its rows; a failed call adds none.
  std::vector<std::size_t> batch_sizes;

  // Stores the whole span or nothing. The outage and the refusal are both decided before the first
  // id is taken, so a failed call leaves next_id and batch_sizes as they were and ids stay without
  // gaps.
  net::awaitable<Result<db::DbPort::StoredRows, db::Error>> store_logs(std::span<const LogRequest> requests) override {
    // fetch_add returns the value before the addition, so a second caller that enters during the
    // post below sees 1. The flag is never reset, which lets a test check it once at the end.
    if (in_use.fetch_add(1) != 0) overlapped = true;
    // Let other work run while a store is in flight, as a real round trip would.
    co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
    in_use.fetch_sub(1);
    if (down) {
      db::Error lost{db::ErrorKind::Unknown, "server closed the connection unexpectedly"};
      // Marks the error as an outage. The refusal below does not set it, and the pipeline treats
      // the two differently: after an outage it keeps the requests and tries again, after a
      // refusal it drops the offending ones.
      lost.connection_failure = true;
      co_return lost;
    }
    for (const auto& r : requests) {
      if (r.msg.rfind("reject", 0) == 0) co_return db::Error{db::ErrorKind::Unknown, "constraint violated"};
    }
    batch_sizes.push_back(requests.size());
    db::DbPort::StoredRows rows;
    for (const auto& r : requests) {
      LogRecord rec;
      rec.id = next_id++;
      rec.lvl = r.lvl;
      rec.log_t = r.log_t.to_utc();
      rec.create_t = DateTime::from_parts(1614848400, 0);
      rec.app = r.app;
      rec.meta = r.meta;
      rec.msg = r.msg;
      rows.push_back(std::move(rec));
    }
    co_return rows;
  }
  // Positions in a durable log that committed groups recorded. The next
  // `lost_commits` groups lose the answer to their COMMIT; whether they did
  // commit is `lost_commit_committed`, and transaction_status answers from
  // `status_answers` in turn (then Committed).
  std::set<std::int64_t> recorded;
  int lost_commits = 0;
  bool lost_commit_committed = true;
  std::vector<db::TransactionStatus> status_answers;
  int status_questions = 0;

  // Stores a group and leaves out requests whose position is already recorded. With 1, 2 and 3
  // recorded, a group of 2, 3, 4, 5, 5 stores just the first 4 and 5: fresh holds two requests,
  // where holds their indexes 2 and 3, and the slots 0, 1 and 4 of rows receive no record. The
  // caller tells duplicates by those slots, so rows must have one slot per request.
  net::awaitable<Result<db::StoredGroup, db::Error>> store_group(
      std::span<const LogRequest> requests, std::span<const std::optional<varrow::LogPosition>> positions,
      std::span<const varrow::LogPosition>) override {
    // Works on a copy, so a group that fails, or whose commit is lost, leaves recorded unchanged
    // and can be stored again later.
    std::set<std::int64_t> claimed = recorded;
    std::vector<LogRequest> fresh;
    std::vector<std::size_t> where;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // insert reports false both for a position from an earlier group and for one seen before in
      // this group. Requests without a position are always taken as new.
      if (!positions.empty() && positions[i] && !claimed.insert(positions[i]->sequence).second) continue;
      fresh.push_back(requests[i]);
      where.push_back(i);
    }
    db::StoredGroup group;
    group.rows.resize(requests.size());
    // A group made up of duplicates alone never reaches store_logs, so it adds nothing to
    // batch_sizes.
    if (!fresh.empty()) {
      auto rows = co_await store_logs(fresh);
      if (!rows) co_return rows.error();
      for (std::size_t k = 0; k < where.size(); ++k) group.rows[where[k]] = std::move((*rows)[k]);
    }
    if (lost_commits > 0) {
      --lost_commits;
      // The rows are returned along with the number of the transaction in doubt, and the caller
      // has to ask transaction_status about it. The value must match the one checked there.
      group.unconfirmed_transaction = 42;
      // Returning before recorded is updated is what makes the transaction count as not committed.
      // store_logs has already run by then, so batch_sizes includes this attempt and its ids are
      // used up.
      if (!lost_commit_committed) co_return group;
    }
    recorded = std::move(claimed);
    co_return group;
  }
  net::awaitable<Result<db::TransactionStatus, db::Error>> transaction_status(std::int64_t id) override {
    // Counted before the id is checked, so a question about a wrong id shows up in the total as
    // well.
    ++status_questions;
    if (id != 42) co_return db::Error{db::ErrorKind::Unknown, "no such transaction"};
    if (status_answers.empty()) co_return db::TransactionStatus::Committed;
    const auto answer = status_answers.front();
    status_answers.erase(status_answers.begin());
    co_return answer;
  }

  net::awaitable<Result<LogRecord, db::Error>> store_log(const LogRequest& r) override {
    // A span over the single request sends it through store_logs, so the same faults and the same
    // overlap check apply.
    auto rows = co_await store_logs(std::span(&r, 1));
    if (!rows) co_return rows.error();
    co_return std::move(rows->front());
  }
  // These tests only write, so the reading methods return empty results to complete the interface.
  net::awaitable<Result<std::vector<LogRecord>, db::Error>> get_logs(const db::LogFilter&) override {
    co_return std::vector<LogRecord>{};
  }
  net::awaitable<Result<std::vector<LogRecord>, db::Error>> get_logs_after(std::int64_t, const db::LogFilter&,
                                                                           std::int64_t) override {
    co_return std::vector<LogRecord>{};
  }
  net::awaitable<Result<std::vector<std::string>, db::Error>> get_apps() override {
    co_return std::vector<std::string>{};
  }
  net::awaitable<Result<db::Volume, db::Error>> get_volume(const db::LogFilter&, std::chrono::seconds,
                                                           std::int64_t) override {
    co_return db::Volume{};
  }
};

// Lends its one store; fails every get whose turn is listed in `failing_gets`.
struct OneStorePool final : db::Pool {
  MemoryStore store;
  std::set<int> failing_gets;
  int gets = 0;
  // Leases out at this moment. It has to be back at 0 when a test ends; anything else means a
  // lease was not given back.
  int lent = 0;
  int max_lent = 0;

  net::awaitable<Result<db::Lease, db::PoolError>> get() override {
    // Turns count from 0, and a failing call uses up its turn too: with {0, 1} the first two calls
    // fail and the third gets the store.
    if (failing_gets.count(gets++)) co_return db::PoolError{};
    max_lent = std::max(max_lent, ++lent);
    // The callback runs when the lease gives the store back. It holds a plain pointer to the pool,
    // so the pool has to outlive its leases.
    co_return db::Lease(&store, [this](db::DbPort*) { --lent; });
  }
};

struct PipelineRun {
  net::io_context context;
  std::shared_ptr<OneStorePool> pool = std::make_shared<OneStorePool>();
  std::vector<LogRecord> records;
  varrow::config::PipelineConfig config;
  std::unique_ptr<pipeline::Pipeline> pipe;

  // Takes the receiver by value so that it lives in the coroutine frame, but writes to out by
  // reference, so the vector must outlive the coroutine. The loop ends when receive yields no
  // record.
  static net::awaitable<void> collect(Receiver<LogRecord> receiver, std::vector<LogRecord>& out) {
    while (auto r = co_await receiver.receive()) out.push_back(std::move(*r));
  }

  // Starts the pipeline with the adapters; records go to `records` unless `drop_receiver`.
  void start(std::vector<std::unique_ptr<ingest::LogRequestPort>> adapters, bool drop_receiver = false) {
    auto [sender, receiver] = make_channel<LogRecord>();
    if (drop_receiver) {
      // gone is destroyed at the end of this block, before the pipeline exists, so the channel is
      // closed from the first record on.
      auto gone = std::move(receiver);
    } else {
      spawn_detached(context, collect(std::move(receiver), records), "collector");
    }
    pipe = std::make_unique<pipeline::Pipeline>(config, pool, std::move(sender));
    // run gets a reference to the pipeline, which is why pipe is a member and is created first.
    // Nothing has been stored when start returns; that begins once the context runs.
    spawn_detached(context, pipeline::run(std::move(adapters), *pipe, context.get_executor()), "pipeline");
  }
};

// Builds two adapters of which only the second can fail. With b left empty the second sends
// nothing and ends at once, with success or with b_failure.
std::vector<std::unique_ptr<ingest::LogRequestPort>> adapters(std::vector<std::string> a,
                                                              std::vector<std::string> b = {},
                                                              std::optional<std::string> b_failure = {}) {
  std::vector<std::unique_ptr<ingest::LogRequestPort>> list;
  list.push_back(std::make_unique<ScriptedAdapter>(std::move(a), std::nullopt));
  list.push_back(std::make_unique<ScriptedAdapter>(std::move(b), std::move(b_failure)));
  return list;
}

}  // namespace

TEST(Pipeline, StoresInArrivalOrderWithOneConnectionAtATime) {
  LogCapture::instance().clear();
  PipelineRun run;
  std::vector<std::string> first, second;
  for (int i = 0; i < 50; ++i) first.push_back("a" + std::to_string(i));
  for (int i = 0; i < 50; ++i) second.push_back("b" + std::to_string(i));
  // The lists are copied, not moved, because they serve as the expected order below.
  run.start(adapters(first, second));
  ASSERT_TRUE(run_until(run.context, [&] { return run.records.size() == 100; }));

  // Ids are given in storing order, so records leave in the order they were stored,
  // and each adapter's requests keep their own order.
  std::vector<std::string> from_a, from_b;
  for (std::size_t i = 0; i < run.records.size(); ++i) {
    // How the two adapters interleave is left open, so the test checks for ids without gaps here
    // and compares the order within each adapter separately.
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

// Pairs each line's level with its text, so a test can compare the complete log in order and
// notice extra lines as well as missing ones.
std::vector<std::pair<vlog::Level, std::string>> lines_of_varrow() {
  std::vector<std::pair<vlog::Level, std::string>> seen;
  for (const auto& l : LogCapture::instance().of_target("varrow")) seen.emplace_back(l.level, l.message);
  return seen;
}

std::vector<std::string> messages_of(const std::vector<LogRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.msg);
  return out;
}

TEST(Pipeline, WaitingRequestsShareATransactionWithinTheBounds) {
  LogCapture::instance().clear();
  PipelineRun run;
  run.config.batch_max_requests = 40;
  std::vector<std::string> messages;
  for (int i = 0; i < 100; ++i) messages.push_back("m" + std::to_string(i));
  // Queued before the pipeline first looks: all of them wait at once.
  run.start({});
  for (const auto& m : messages)
    ASSERT_EQ(run.pipe->sender().submit(request(m), m.size()), varrow::ingest::Admission::Queued);
  ASSERT_TRUE(run_until(run.context, [&] { return run.records.size() == messages.size(); }));

  EXPECT_EQ(messages_of(run.records), messages);
  for (std::size_t i = 0; i < run.records.size(); ++i) EXPECT_EQ(run.records[i].id, static_cast<std::int64_t>(i + 1));
  const auto& sizes = run.pool->store.batch_sizes;
  // Fewer batches than messages proves that requests were grouped. The exact number is left open;
  // with a bound of 40, 100 requests need at least three.
  EXPECT_LT(sizes.size(), messages.size());
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 40u);
  // What a request adds to the backlog must be taken off once it is stored, so both tallies return
  // to 0.
  EXPECT_EQ(run.pipe->backlog().requests(), 0u);
  EXPECT_EQ(run.pipe->backlog().bytes(), 0u);
}

TEST(Pipeline, ABatchFailingForItsDataDropsOnlyTheOffendingRequests) {
  LogCapture::instance().clear();
  PipelineRun run;
  run.start({});
  const std::vector<std::string> sent{"one", "two", "reject-three", "four", "reject-five", "six"};
  for (const auto& m : sent) run.pipe->sender().submit(request(m), m.size());
  ASSERT_TRUE(run_until(run.context, [&] { return run.records.size() == 4; }));
  // The condition never holds, so this just lets the context run on for a while. A record or log
  // line too many would turn up now and fail the comparisons below.
  run_until(
      run.context, [] { return false; }, std::chrono::milliseconds(50));

  EXPECT_EQ(messages_of(run.records), (std::vector<std::string>{"one", "two", "four", "six"}));
  using P = std::pair<vlog::Level, std::string>;
  // Two lines for two refused requests: the failure of the batch they arrived in must not be
  // logged in addition.
  EXPECT_EQ(lines_of_varrow(), (std::vector<P>{{vlog::Level::Error, "Couldn't store record: constraint violated"},
                                               {vlog::Level::Error, "Couldn't store record: constraint violated"}}));
  EXPECT_EQ(run.pool->lent, 0);
}

TEST(Pipeline, AnOutageKeepsEveryRequestAndStoresThemInOrderOnceBack) {
  LogCapture::instance().clear();
  PipelineRun run;
  run.pool->failing_gets = {0, 1};  // no connection at first, then a connection that is lost
  // Once the two failing turns are used up, the pool lends the store again but each store call
  // reports a lost connection, so both kinds of outage are passed through in one run.
  run.pool->store.down = true;
  run.start({});
  for (int i = 0; i < 5; ++i) run.pipe->sender().submit(request("early" + std::to_string(i)), 10);
  // Several retries pass without a record, and with one Warn line only.
  run_until(
      run.context, [] { return false; }, std::chrono::milliseconds(400));
  EXPECT_TRUE(run.records.empty());
  // Submitted while the store is still down, these must queue behind the early ones, which are
  // waiting to be tried again.
  for (int i = 0; i < 5; ++i) run.pipe->sender().submit(request("late" + std::to_string(i)), 10);
  run.pool->store.down = false;
  ASSERT_TRUE(run_until(run.context, [&] { return run.records.size() == 10; }));
  run_until(
      run.context, [] { return false; }, std::chrono::milliseconds(20));

  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) expected.push_back("early" + std::to_string(i));
  for (int i = 0; i < 5; ++i) expected.push_back("late" + std::to_string(i));
  EXPECT_EQ(messages_of(run.records), expected);
  auto seen = lines_of_varrow();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, vlog::Level::Warn);
  // The line names the first cause, the failed get, and the later lost connection adds none of its
  // own. Only the start is compared here and in the line on resuming, as the rest is left open.
  EXPECT_TRUE(seen[0].second.starts_with("Storing stopped: Could not get db client from pool. ")) << seen[0].second;
  EXPECT_EQ(seen[1].first, vlog::Level::Info);
  EXPECT_TRUE(seen[1].second.starts_with("Storing resumed after ")) << seen[1].second;
  EXPECT_EQ(run.pool->lent, 0);
}

TEST(Pipeline, AdapterFailureIsLoggedAndStoringGoesOn) {
  LogCapture::instance().clear();
  PipelineRun run;
  // The second adapter has no messages and fails straight away, while the first still has both of
  // its own to deliver.
  run.start(adapters({"one", "two"}, {}, "Could not connect to NATS server"));
  ASSERT_TRUE(run_until(run.context, [&] { return run.records.size() == 2; }));
  using P = std::pair<vlog::Level, std::string>;
  EXPECT_EQ(lines_of_varrow(), (std::vector<P>{{vlog::Level::Error, "Could not connect to NATS server"}}));
}

TEST(Pipeline, ReceiptsTellWaitingClientsHowStoringEnded) {
  LogCapture::instance().clear();
  PipelineRun run;
  run.start({});
  std::vector<std::optional<varrow::ingest::StoreOutcome>> outcomes(2);
  // The captures live in the closure and not in the coroutine frame, so the lambda has a name and
  // stays in scope until both clients have finished. Each client fills its own slot, since either
  // may finish first.
  auto wait_for = [&](std::string msg, std::size_t slot) -> net::awaitable<void> {
    auto waited = co_await run.pipe->sender().submit_and_wait(request(std::move(msg)), 10);
    outcomes[slot] = waited.outcome;
  };
  spawn_detached(run.context, wait_for("kept", 0), "client");
  spawn_detached(run.context, wait_for("reject-me", 1), "client");
  ASSERT_TRUE(run_until(run.context, [&] { return outcomes[0] && outcomes[1]; }));
  EXPECT_FALSE(outcomes[0]->failure);
  // The client receives the store's own error text, without the prefix that the log line has.
  EXPECT_EQ(outcomes[1]->failure, std::optional<std::string>("constraint violated"));
}

TEST(Pipeline, ClosedRecordChannelWarnsPerRecordAndKeepsStoring) {
  LogCapture::instance().clear();
  PipelineRun run;
  run.start(adapters({"x", "y"}), /*drop_receiver=*/true);
  // No records can be collected here, so progress is read from the store: next_id starts at 1 and
  // is 3 after two rows.
  ASSERT_TRUE(run_until(run.context, [&] { return run.pool->store.next_id == 3; }));
  run_until(
      run.context, [] { return false; }, std::chrono::milliseconds(20));
  auto lines = LogCapture::instance().of_target("varrow");
  // One warning for each record, even if both were stored in the same batch.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.level, vlog::Level::Warn);
    EXPECT_EQ(l.message, "Could not send LogRecord into channel.\n\tsending into a closed channel");
  }
}

// The connection fails after the COMMIT left: the pipeline asks how the
// transaction ended (on another connection) until the database knows, and
// stores the group again only when it did not commit.
TEST(Pipeline, AGroupWhoseCommitWentUnansweredIsStoredAgainOnlyIfItDidNotCommit) {
  struct Case {
    bool committed;
    std::vector<db::TransactionStatus> answers;
    std::size_t groups_stored;
  };
  // A lost commit that went through is stored once, however often the pipeline has to ask. One
  // that was aborted counts two groups, because the store also counts the attempt that did not
  // commit.
  const Case cases[] = {
      {true, {db::TransactionStatus::Committed}, 1},
      {true, {db::TransactionStatus::InProgress, db::TransactionStatus::Committed}, 1},
      {false, {db::TransactionStatus::Aborted}, 2},
  };
  for (const auto& c : cases) {
    LogCapture::instance().clear();
    PipelineRun run;
    run.pool->store.lost_commits = 1;
    run.pool->store.lost_commit_committed = c.committed;
    run.pool->store.status_answers = c.answers;
    run.start({});
    const std::vector<std::string> sent{"a", "b", "c"};
    for (const auto& m : sent) run.pipe->sender().submit(request(m), m.size());
    // Waits for at least three records, so that a group emitted twice ends the wait too and is
    // then caught by the exact comparison.
    ASSERT_TRUE(run_until(run.context, [&] { return run.records.size() >= sent.size(); }));
    run_until(
        run.context, [] { return false; }, std::chrono::milliseconds(50));

    EXPECT_EQ(messages_of(run.records), sent);
    EXPECT_EQ(run.pool->store.batch_sizes.size(), c.groups_stored);
    // One question for each scripted answer: InProgress makes the pipeline ask again, and a final
    // answer ends the asking.
    EXPECT_EQ(run.pool->store.status_questions, static_cast<int>(c.answers.size()));
    EXPECT_EQ(run.pool->lent, 0);
  }
}

// Requests read from a durable log carry their positions to the store; one
// whose position a committed group recorded is acknowledged as a duplicate,
// not stored, and every request's callback is told exactly once.
TEST(Pipeline, RequestsFromADurableLogAreSettledOnceAndTheirRepeatsAreNotStored) {
  LogCapture::instance().clear();
  PipelineRun run;
  run.start({});
  auto log = std::make_shared<const std::string>("LOGS@1");
  std::vector<std::pair<std::int64_t, varrow::ingest::StoreOutcome>> settled;
  auto submit = [&](std::int64_t sequence) {
    varrow::ingest::LogOrigin origin;
    origin.position = varrow::LogPosition{log, sequence};
    // sequence is captured by copy because the callback runs after submit has returned; settled is
    // captured by reference and collects the outcomes in the order they are reported.
    origin.on_settled = [&settled, sequence](const varrow::ingest::StoreOutcome& outcome) {
      settled.emplace_back(sequence, outcome);
    };
    const std::string msg = "s" + std::to_string(sequence);
    EXPECT_EQ(run.pipe->sender().submit(request(msg), msg.size(), std::move(origin)),
              varrow::ingest::Admission::Queued);
  };
  // This first round has to be settled before the next is sent, so that 2 and 3 are already
  // recorded when they come again.
  for (std::int64_t sequence : {1, 2, 3}) submit(sequence);
  ASSERT_TRUE(run_until(run.context, [&] { return settled.size() == 3; }));
  // Delivered again (the acknowledgements were lost), then new ones, one of
  // them twice within one group.
  for (std::int64_t sequence : {2, 3, 4, 5, 5}) submit(sequence);
  // Three outcomes from the first round and five from the second: a duplicate is settled like any
  // other request, although it yields no record.
  ASSERT_TRUE(run_until(run.context, [&] { return settled.size() == 8; }));
  run_until(
      run.context, [] { return false; }, std::chrono::milliseconds(20));

  EXPECT_EQ(messages_of(run.records), (std::vector<std::string>{"s1", "s2", "s3", "s4", "s5"}));
  std::vector<std::int64_t> duplicates;
  for (const auto& [sequence, outcome] : settled) {
    EXPECT_FALSE(outcome.failure);
    if (outcome.duplicate) duplicates.push_back(sequence);
  }
  // 2 and 3 repeat the first round, and 5 is the second copy within the new requests. Duplicates
  // are reported without a failure.
  EXPECT_EQ(duplicates, (std::vector<std::int64_t>{2, 3, 5}));
}
