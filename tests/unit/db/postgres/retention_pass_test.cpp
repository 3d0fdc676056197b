// A retention pass through the store's interface alone, against a store
// without a server: which records each batch is asked to delete, when the
// pass stops, and what it reports of a store that keeps no partitions.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "db/pool.hpp"
#include "db/port.hpp"
#include "db/postgres/retention.hpp"
#include "support/async.hpp"
#include "support/empty_store.hpp"

namespace net = boost::asio;
using namespace std::chrono;
using varrow::Result;
namespace db = varrow::db;

namespace {

// What the stores of one pool were told and are to answer.
struct Script {
  // Nothing: the store keeps no partitions (the interface's own refusal).
  std::optional<db::PartitionUpkeep> upkeep;
  // Each delete_expired takes the next: a count, or nothing for a failure.
  std::deque<std::optional<std::uint64_t>> deletions;
  // Filled in call order, and before the answer is chosen, so calls that fail are counted too.
  std::vector<db::Expiry> asked;
  std::vector<db::RetentionPolicy> policies;
  int leases_out = 0;
  // The highest number of leases out at one time. It would reach 2 if a second store were borrowed
  // before the first came back.
  int most_leases_out = 0;
};

// A new store is made for each lease, so whatever must last through a whole pass lives in the
// shared Script and not in the store.
class ScriptedStore final : public varrow::testing::EmptyStore {
 public:
  explicit ScriptedStore(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  net::awaitable<Result<db::PartitionUpkeep, db::Error>> keep_partitions(const db::RetentionPolicy& policy) override {
    script_->policies.push_back(policy);
    // The qualified call bypasses this override and runs the interface's own implementation, so
    // the tests see its real refusal text.
    if (!script_->upkeep) co_return co_await db::DbPort::keep_partitions(policy);
    co_return *script_->upkeep;
  }
  net::awaitable<Result<std::uint64_t, db::Error>> delete_expired(const db::Expiry& expiry,
                                                                  std::int64_t batch) override {
    script_->asked.push_back(expiry);
    // A pass that asks beyond its script gets an error instead of reading an empty queue, and the
    // error then shows in the report's failures.
    if (script_->deletions.empty()) co_return db::Error{db::ErrorKind::Unknown, "asked once too often"};
    auto next = script_->deletions.front();
    script_->deletions.pop_front();
    if (!next) co_return db::Error{db::ErrorKind::Unknown, "the delete failed"};
    // Checks the script itself: a store cannot delete more than the batch it was given. ASSERT_LE
    // would not compile here, because it expands to a plain return, which a coroutine may not
    // contain.
    EXPECT_LE(*next, static_cast<std::uint64_t>(batch));
    co_return *next;
  }

 private:
  std::shared_ptr<Script> script_;
};

class ScriptedPool final : public db::Pool {
 public:
  // The pool shares the script with the test, which goes on reading it after the pass has ended.
  explicit ScriptedPool(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  net::awaitable<Result<db::Lease, db::PoolError>> get() override {
    // The deleter below captures this copy, so giving a lease back does not depend on the pool
    // object.
    auto script = script_;
    script->most_leases_out = std::max(script->most_leases_out, ++script->leases_out);
    // The lease owns the raw pointer through this deleter, which must both lower the count and
    // delete the store.
    co_return db::Lease(new ScriptedStore(script), [script](db::DbPort* store) {
      --script->leases_out;
      delete store;
    });
  }

 private:
  std::shared_ptr<Script> script_;
};

// 2026-12-17T12:00:00Z.
constexpr sys_seconds kNoon{sys_days{year{2026} / 12 / 17} + hours(12)};

// The time is fixed at noon so that an exact cut-off and one lowered to midnight differ visibly.
db::PartitionUpkeep table(bool partitioned) {
  db::PartitionUpkeep upkeep;
  upkeep.now = kNoon;
  upkeep.partitioned = partitioned;
  return upkeep;
}

// The two days ahead are a fixed value that the first test looks for again in the policy handed to
// the store.
varrow::config::RetentionConfig retention(
    std::optional<seconds> max_age, varrow::config::PartitionExpiry expiry = varrow::config::PartitionExpiry::Exact) {
  varrow::config::RetentionConfig config;
  config.max_age = max_age;
  config.partitions_ahead = 2;
  config.partition_expiry = expiry;
  return config;
}

}  // namespace

TEST(RetentionPass, AsksTheStoreBatchByBatchWithTheCutOffOfItsTable) {
  using varrow::config::PartitionExpiry;
  // Each case gives the scripted answers, followed by what the pass must ask and report for them.
  struct Case {
    const char* name;
    bool partitioned;
    PartitionExpiry expiry;
    std::deque<std::optional<std::uint64_t>> deletions;
    // The instant the batches go by; nothing: the server's clock at each.
    std::optional<sys_seconds> before;
    std::uint64_t deleted;
    std::size_t failures;
  };
  // With a batch of 10, a full batch calls for another and a shorter one ends the pass: 10, 10, 3
  // makes 23. For a partitioned table, noon on the 17th less one day is noon on the 16th, and
  // whole days lower that to midnight of the 16th. When a batch fails, the 10 already deleted
  // still count.
  const Case cases[] = {
      {"plain table, until a short batch", false, PartitionExpiry::Exact, {10, 10, 3}, std::nullopt, 23, 0},
      {"plain table, a full batch then none", false, PartitionExpiry::Exact, {10, 0}, std::nullopt, 10, 0},
      {"partitioned, exact", true, PartitionExpiry::Exact, {4}, kNoon - days(1), 4, 0},
      {"partitioned, whole days", true, PartitionExpiry::WholeDays, {0}, sys_days{year{2026} / 12 / 16}, 0, 0},
      {"a failed batch ends the pass", false, PartitionExpiry::Exact, {10, std::nullopt}, std::nullopt, 10, 1},
  };
  for (const Case& c : cases) {
    auto script = std::make_shared<Script>();
    script->upkeep = table(c.partitioned);
    script->upkeep->created = {"log_records_p20261219"};
    script->deletions = c.deletions;
    ScriptedPool pool(script);
    // Adds up what the progress callback receives, which must agree with the total in the report.
    std::uint64_t told = 0;
    net::io_context context;
    const auto report = varrow::testing::run_until_done(
        context, varrow::db::postgres::retention_pass(pool, retention(days(1), c.expiry), 10,
                                                      [&told](std::uint64_t deleted) { told += deleted; }));

    ASSERT_TRUE(report.partitioned.has_value()) << c.name;
    EXPECT_EQ(*report.partitioned, c.partitioned) << c.name;
    EXPECT_EQ(report.created, std::vector<std::string>{"log_records_p20261219"}) << c.name;
    EXPECT_EQ(report.deleted, c.deleted) << c.name;
    EXPECT_EQ(told, c.deleted) << c.name;
    EXPECT_EQ(report.failures.size(), c.failures) << c.name;
    // Answers left over mean too few requests. The size check below catches the opposite, since a
    // request beyond the script is also recorded.
    EXPECT_TRUE(script->deletions.empty()) << c.name << ": the pass stopped early";
    ASSERT_EQ(script->asked.size(), c.deletions.size()) << c.name;
    for (const db::Expiry& expiry : script->asked) {
      EXPECT_EQ(expiry.max_age, days(1)) << c.name;
      EXPECT_EQ(expiry.before, c.before) << c.name;
    }
    // The layout is asked for once per pass, not once per batch.
    ASSERT_EQ(script->policies.size(), 1u) << c.name;
    EXPECT_EQ(script->policies[0].whole_days, c.expiry == PartitionExpiry::WholeDays) << c.name;
    EXPECT_EQ(script->policies[0].days_ahead, 2u) << c.name;
    // Each step borrows its own store and gives it back before the next.
    EXPECT_EQ(script->most_leases_out, 1) << c.name;
    EXPECT_EQ(script->leases_out, 0) << c.name;
  }
}

TEST(RetentionPass, WithoutAMaximumAgeOnlyThePartitionsAreKept) {
  auto script = std::make_shared<Script>();
  script->upkeep = table(true);
  script->upkeep->dropped = {"log_records_p20261201"};
  // A partition that could not be made does not fail the upkeep call. The text must reach the
  // report unchanged.
  script->upkeep->failures = {"Could not create partition log_records_p20261218: locked"};
  ScriptedPool pool(script);
  net::io_context context;
  const auto report =
      varrow::testing::run_until_done(context, varrow::db::postgres::retention_pass(pool, retention(std::nullopt)));
  EXPECT_EQ(report.dropped, std::vector<std::string>{"log_records_p20261201"});
  EXPECT_EQ(report.failures, script->upkeep->failures);
  // The script holds no deletions, yet a request would still be recorded here before it was
  // refused.
  EXPECT_TRUE(script->asked.empty());
  // The checked access at(0) throws if the store was not asked at all, where an index would read
  // past the end.
  EXPECT_FALSE(script->policies.at(0).max_age.has_value());
}

TEST(RetentionPass, AStoreWithoutUpkeepIsReportedAndNothingIsDeleted) {
  // The upkeep stays unset, which makes the scripted store fall back on the interface's refusal.
  auto script = std::make_shared<Script>();
  ScriptedPool pool(script);
  net::io_context context;
  const auto report =
      varrow::testing::run_until_done(context, varrow::db::postgres::retention_pass(pool, retention(days(1))));
  EXPECT_FALSE(report.partitioned.has_value());
  ASSERT_EQ(report.failures.size(), 1u);
  // The message joins the pass's own description of the step to the store's error text.
  EXPECT_EQ(report.failures[0], "Could not read the layout of log_records: this store keeps no partitions");
  // A maximum age of one day is configured, so it is the failed layout step that holds back the
  // deletion.
  EXPECT_TRUE(script->asked.empty());
}
