// A group's transaction records where in a durable log its requests came
// from, and a request whose position a committed transaction recorded is not
// stored again, however instances, redeliveries and acknowledgements
// interleave. And a commit whose answer was lost can be asked about.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "db/postgres/postgres_adapter.hpp"
#include "pg/partition_helpers.hpp"
#include "pg/store_helpers.hpp"
#include "support/async.hpp"
#include "support/pg_fixture.hpp"
#include "support/tcp_proxy.hpp"

namespace net = boost::asio;
using namespace varrow;
using namespace varrow::testing;

namespace {

class Positions : public ::testing::Test {
 protected:
  std::vector<LogRequest> requests_for(const std::vector<std::int64_t>& sequences) {
    std::vector<LogRequest> requests;
    for (auto sequence : sequences) {
      requests.push_back(make_request(Level::Info, "2026-12-17T05:00:00Z", "js", nlohmann::json::object(),
                                      fmt::format("seq {}", sequence)));
    }
    return requests;
  }

  // Stores one request per sequence of `log`; which of them were stored.
  std::vector<bool> store(db::DbPort& store, const std::vector<std::int64_t>& sequences,
                          const std::shared_ptr<const std::string>& log, std::vector<LogPosition> settled = {}) {
    auto requests = requests_for(sequences);
    std::vector<std::optional<LogPosition>> positions;
    for (auto sequence : sequences) positions.emplace_back(LogPosition{log, sequence});
    auto group = run_until_done(context_, store.store_group(requests, positions, settled));
    if (!group) throw std::runtime_error(group.error().message);
    EXPECT_FALSE(group->unconfirmed_transaction);
    std::vector<bool> stored;
    for (const auto& row : group->rows) {
      if (row) EXPECT_TRUE(row->has_value());
      stored.push_back(row.has_value());
    }
    return stored;
  }

  int count(const std::string& sql) { return std::stoi(db_.query_value(sql).value()); }

  net::io_context context_;
  PgDatabase db_;
  std::shared_ptr<const std::string> log_ = std::make_shared<const std::string>("LOGS@1");
};

}  // namespace

TEST_F(Positions, ARecordedPositionIsNotStoredAgainAndACopyInOneGroupIsStoredOnce) {
  auto adapter = open_adapter(context_, db_.config());
  EXPECT_EQ(store(*adapter, {1, 2, 3}, log_), (std::vector<bool>{true, true, true}));
  // Delivered again with a new one, and a message twice within one group.
  EXPECT_EQ(store(*adapter, {2, 3, 4, 5, 5}, log_), (std::vector<bool>{false, false, true, true, false}));
  // Another incarnation of the stream numbers from 1 anew.
  EXPECT_EQ(store(*adapter, {1}, std::make_shared<const std::string>("LOGS@2")), (std::vector<bool>{true}));
  EXPECT_EQ(count("SELECT count(*) FROM log_records"), 6);
  EXPECT_EQ(count("SELECT count(DISTINCT msg) FROM log_records WHERE msg LIKE 'seq %'"), 5);
}

TEST_F(Positions, TheTablePartitionedByDayKeepsPositionsToo) {
  PartitionedDatabase partitioned;
  auto adapter = open_adapter(context_, partitioned.config());
  EXPECT_EQ(store(*adapter, {1, 2}, log_), (std::vector<bool>{true, true}));
  EXPECT_EQ(store(*adapter, {2, 3}, log_), (std::vector<bool>{false, true}));
  EXPECT_EQ(partitioned.query_value("SELECT count(*) FROM log_records").value(), "3");
}

TEST_F(Positions, TheFloorForgetsSettledPositionsAndStillCountsThemStored) {
  auto adapter = open_adapter(context_, db_.config());
  store(*adapter, {1, 2, 3, 7}, log_);
  EXPECT_EQ(store(*adapter, {8}, log_, {LogPosition{log_, 3}}), (std::vector<bool>{true}));
  // Only the floor row and the positions above it are kept.
  EXPECT_EQ(count("SELECT count(*) FROM ingest_positions WHERE first_seq > 0"), 2);
  EXPECT_EQ(count("SELECT last_seq FROM ingest_positions WHERE first_seq = 0"), 3);
  // A consumer made anew delivers from the start: below the floor nothing
  // is stored again, above it only what was never recorded.
  EXPECT_EQ(store(*adapter, {2, 3, 4, 7}, log_), (std::vector<bool>{false, false, true, false}));
  // A lower floor arriving late never lowers it.
  store(*adapter, {9}, log_, {LogPosition{log_, 1}});
  EXPECT_EQ(count("SELECT last_seq FROM ingest_positions WHERE first_seq = 0"), 3);
}

// Two instances hold the same message (handed out again while the first
// still stored it): the second claim waits for the first transaction and
// stores the row only if that one rolled back.
TEST_F(Positions, AClaimWaitsForAnotherTransactionHoldingTheSamePosition) {
  for (const bool other_commits : {true, false}) {
    const std::int64_t sequence = other_commits ? 20 : 21;
    auto adapter = open_adapter(context_, db_.config());
    db_.execute(fmt::format("BEGIN; INSERT INTO ingest_positions VALUES ('LOGS@1', {0}, {0})", sequence));
    const auto started = std::chrono::steady_clock::now();
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      db_.execute(other_commits ? "COMMIT" : "ROLLBACK");
    });
    const auto stored = store(*adapter, {sequence}, log_);
    other.join();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
    EXPECT_EQ(stored, (std::vector<bool>{!other_commits})) << other_commits;
  }
}

TEST_F(Positions, ACommitWhoseAnswerWasLostIsKnownCommittedOnAnotherConnection) {
  TcpProxy proxy(db_.config().port);
  auto through_proxy = db_.config();
  through_proxy.host = "127.0.0.1";
  through_proxy.port = proxy.port();
  auto cut = open_adapter(context_, through_proxy);
  auto direct = open_adapter(context_, db_.config());
  proxy.drop_after("COMMIT");

  auto requests = requests_for({1});
  auto group = run_until_done(context_, cut->store_group(requests, {}, {}));
  ASSERT_TRUE(group) << group.error().message;
  ASSERT_TRUE(group->unconfirmed_transaction);
  EXPECT_EQ(proxy.drops(), 1);
  auto status = run_until_done(context_, direct->transaction_status(*group->unconfirmed_transaction));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, db::TransactionStatus::Committed);
  EXPECT_EQ(count("SELECT count(*) FROM log_records"), 1);

  // A transaction that never committed is reported so.
  auto rolled_back = std::stoll(db_.query_value("BEGIN; SELECT pg_current_xact_id()::text").value());
  db_.execute("ROLLBACK");
  status = run_until_done(context_, direct->transaction_status(rolled_back));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, db::TransactionStatus::Aborted);
}

// A statement that fails inside the group's transaction leaves the
// connection usable for the next group.
TEST_F(Positions, AGroupFailingForItsDataLeavesTheConnectionOutOfTheTransaction) {
  auto adapter = open_adapter(context_, db_.config());
  auto bad = requests_for({1, 2});
  bad[1].msg = std::string("nul \0 inside", 12);
  std::vector<std::optional<LogPosition>> positions{LogPosition{log_, 1}, LogPosition{log_, 2}};
  auto failed = run_until_done(context_, adapter->store_group(bad, positions, {}));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().connection_failure);
  // Nothing of the failed group stays claimed, and the next group commits.
  EXPECT_EQ(store(*adapter, {1, 2}, log_), (std::vector<bool>{true, true}));
  EXPECT_EQ(count("SELECT count(*) FROM log_records"), 2);
}
