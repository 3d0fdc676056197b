// Storing under pressure, against the built binary and the test command's
// PostgreSQL: outages, a full backlog, acknowledgement after the commit, data
// that cannot be stored in the middle of a batch, and the orderly stop.

#include <gtest/gtest.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "db/postgres/handles.hpp"
#include "service_config.hpp"
#include "service_process.hpp"
#include "support/env.hpp"
#include "support/http_client.hpp"
#include "support/pg_fixture.hpp"

using varrow::config::Config;
using varrow::testing::eventually;
using varrow::testing::free_port;
using varrow::testing::HttpClient;
using varrow::testing::loopback_config_without_nats;
using varrow::testing::PgDatabase;
using varrow::testing::ServiceProcess;
using varrow::testing::stored_rows;
using varrow::testing::wait_ready;

namespace {

// How long a backlog may take to reach the table once nothing holds it back.
constexpr auto kStoring = std::chrono::seconds(30);

std::string body(const std::string& msg) {
  return fmt::format(R"({{"lvl":1,"log_t":"2021-03-04T10:00:00Z","app":"a","msg":"{}"}})", msg);
}

// The stored messages in id order, joined by ",".
std::string stored_in_order(const PgDatabase& db, const std::string& like = "%") {
  // string_agg over no rows gives NULL, which coalesce turns into an empty string, so an empty
  // table compares equal to an empty list passed through joined(). `like` enters the SQL as it
  // stands and must hold no quote.
  return db
      .query_value(fmt::format("SELECT coalesce(string_agg(msg, ',' ORDER BY id), '') FROM log_records "
                               "WHERE msg LIKE '{}'",
                               like))
      .value_or("");
}

// Uses the same separator as stored_in_order, so the two results can be compared directly: {"m0",
// "m1"} gives "m0,m1".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Runs `sql` from the server's maintenance database: some changes to a
// database cannot be made from inside it.
void execute_outside(const std::string& sql) {
  // A failed ASSERT here returns from this helper only; the calling test is marked failed but
  // carries on.
  const auto server = varrow::testing::pg_server();
  const std::string conninfo = fmt::format("host={} port={} dbname=postgres user={} password={}", server.host,
                                           server.port, server.user, server.password);
  // PQconnectdb hands back a connection object even when connecting failed, so the status has to
  // be asked for before use.
  const varrow::db::postgres::PgConn conn(PQconnectdb(conninfo.c_str()));
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  const varrow::db::postgres::PgResult result(PQexec(conn.get(), sql.c_str()));
  // PGRES_COMMAND_OK is the result of a statement that returns no rows; a SELECT passed in here
  // would be reported as a failure.
  EXPECT_EQ(PQresultStatus(result.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(result.get());
}

// Holds an exclusive lock on the table in a session of the test's own, so
// that inserts wait: requests pile up in the service as they would behind a
// slow disk.
class TableLock {
 public:
  // EXCLUSIVE mode conflicts with the lock an INSERT takes but not with that of a plain SELECT, so
  // stored_rows still works while inserts wait. The transaction stays open until release() commits
  // it, since PostgreSQL drops table locks only at a transaction's end.
  explicit TableLock(const PgDatabase& db) : db_(db) { db_.execute("BEGIN; LOCK TABLE log_records IN EXCLUSIVE MODE"); }
  ~TableLock() { release(); }
  void release() {
    // The flag keeps the destructor from sending a second COMMIT after an explicit release().
    if (held_) db_.execute("COMMIT");
    held_ = false;
  }

 private:
  // Held by reference: the database must outlive the lock, which commits through it on
  // destruction.
  const PgDatabase& db_;
  bool held_ = true;
};

TEST(Storage, AnOutageLosesNoAnsweredRequestAndKeepsEachClientsOrder) {
  PgDatabase db;
  Config config = loopback_config_without_nats(db);
  ServiceProcess service(config);
  wait_ready(service);

  constexpr int kClients = 2;
  std::atomic<bool> posting{true};
  // Sized before the threads start and never resized, so each thread appends to its own inner
  // vector without a mutex. The main thread reads them only after the joins.
  std::vector<std::vector<std::string>> answered(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // `c` is captured by value because the loop goes on changing it; the rest is shared by
    // reference and outlives the threads, which are joined below.
    clients.emplace_back([&, c] {
      HttpClient client(config.http_adapter.port);
      for (int i = 0; posting; ++i) {
        const std::string msg = fmt::format("c{}-{}", c, i);
        // Only a 201 counts as a promise to store. `i` advances after any other answer too, so the
        // recorded numbers may have gaps, and the table is compared with this list rather than
        // with a full sequence.
        if (client.request("POST", "/log", body(msg)).status == 201) answered[c].push_back(msg);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // As a restart does: every session ends and, for a while, no new one is let in.
  execute_outside(fmt::format("ALTER DATABASE \"{}\" ALLOW_CONNECTIONS false", db.name()));
  // New connections are barred first; the other way round, the service could reconnect between the
  // two steps. The test's own session is spared, as it could not be reopened during the outage and
  // is needed for the counts later.
  db.execute(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
      "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  execute_outside(fmt::format("ALTER DATABASE \"{}\" ALLOW_CONNECTIONS true", db.name()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  posting = false;
  for (auto& t : clients) t.join();

  const std::size_t total = answered[0].size() + answered[1].size();
  // Some 1.4 s of posting with 2 ms pauses leaves room for up to about 700 requests a client, so
  // 100 in total is a low floor that only rules out an almost idle run.
  ASSERT_GT(total, 100u);
  ASSERT_TRUE(eventually([&] { return stored_rows(db) == static_cast<int>(total); }, kStoring))
      << stored_rows(db) << " of " << total << "\n"
      << service.out();
  // Exactly once each, and each client's requests in the order it sent them.
  for (int c = 0; c < kClients; ++c) {
    // The pattern picks out one client, "c0-%" for the first; how the two clients' rows interleave
    // is left open.
    EXPECT_EQ(stored_in_order(db, fmt::format("c{}-%", c)), joined(answered[c]));
  }
  const std::string out = service.out();
  // One outage is to give one warning and one notice of recovery, however many attempts to store
  // failed in between.
  EXPECT_EQ(occurrences(out, "[WARN] [varrow] - Storing stopped: "), 1u) << out;
  EXPECT_EQ(occurrences(out, "[INFO] [varrow] - Storing resumed after "), 1u) << out;
  EXPECT_EQ(occurrences(out, "Couldn't store record"), 0u) << out;
}

TEST(Storage, AFullBacklogAnswers503UntilStoringCatchesUp) {
  PgDatabase db;
  Config config = loopback_config_without_nats(db);
  // A body below is 61 to 63 bytes long, so the 1000 posts allowed could bring more than 61,000
  // bytes against this limit of 16,384.
  config.pipeline.queue_max_bytes = 16 * 1024;
  ServiceProcess service(config);
  wait_ready(service);

  HttpClient client(config.http_adapter.port);
  std::vector<std::string> answered;
  varrow::testing::HttpResponse refused;
  {
    TableLock lock(db);
    // Status 0 means no refusal yet: the loop ends at the first 503, or after 1000 posts, when the
    // assertion below fails.
    for (int i = 0; i < 1000 && refused.status == 0; ++i) {
      const std::string msg = fmt::format("m{}", i);
      auto response = client.request("POST", "/log", body(msg));
      if (response.status == 201) answered.push_back(msg);
      if (response.status == 503) refused = response;
    }
    ASSERT_EQ(refused.status, 503u) << service.out();
    EXPECT_EQ(refused.body, "");
    EXPECT_EQ(refused.header_values("Retry-After"), std::vector<std::string>{"1"});
    // Reads pass the lock, and no rows shows that the 201s so far were given for requests still
    // waiting to be stored.
    EXPECT_EQ(stored_rows(db), 0);
  }
  ASSERT_TRUE(eventually([&] { return stored_rows(db) == static_cast<int>(answered.size()); }, kStoring))
      << service.out();
  EXPECT_EQ(stored_in_order(db), joined(answered));
  EXPECT_TRUE(service.wait_for_output("[WARN] [varrow::interface::http] - Request backlog full")) << service.out();
  // Room again: accepted and stored.
  ASSERT_EQ(client.request("POST", "/log", body("after")).status, 201u);
  EXPECT_TRUE(eventually([&] { return stored_rows(db) == static_cast<int>(answered.size()) + 1; }, kStoring));
}

TEST(Storage, AckStoredAnswersOnceTheRowIsCommittedOr500ForDataItCannotStore) {
  PgDatabase db;
  Config config = loopback_config_without_nats(db);
  config.http_adapter.ack = varrow::config::AckMode::Stored;
  ServiceProcess service(config);
  wait_ready(service);

  // On the heap so that reset() can release the lock in the middle of the test.
  auto lock = std::make_unique<TableLock>(db);
  // Posted from another thread, since the answer is held back until this thread releases the lock.
  auto pending = std::async(std::launch::async, [&] {
    HttpClient client(config.http_adapter.port);
    return client.request("POST", "/log", body("committed first"));
  });
  // A timeout is the expected outcome: no answer may come while the insert is blocked.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  lock.reset();
  auto answer = pending.get();
  EXPECT_EQ(answer.status, 201u);
  // The row exists by the time the client hears of it.
  EXPECT_EQ(stored_rows(db), 1);

  HttpClient client(config.http_adapter.port);
  auto refused = client.request("POST", "/log", body("nul \\u0000 inside"));
  EXPECT_EQ(refused.status, 500u);
  EXPECT_NE(refused.body.find("0x00"), std::string::npos) << refused.body;
  EXPECT_EQ(stored_rows(db), 1);
}

TEST(Storage, AckStoredPastItsTimeoutAnswers202WhileTheDatabaseIsUnreachableAndStoresTheRequestOnce) {
  PgDatabase db;
  Config config = loopback_config_without_nats(db);
  config.http_adapter.ack = varrow::config::AckMode::Stored;
  config.http_adapter.ack_timeout_s = 1;
  ServiceProcess service(config);
  wait_ready(service);

  HttpClient client(config.http_adapter.port);
  // Gives the row count a known start of 1, which must not change during the outage.
  ASSERT_EQ(client.request("POST", "/log", body("before")).status, 201u);
  execute_outside(fmt::format("ALTER DATABASE \"{}\" ALLOW_CONNECTIONS false", db.name()));
  db.execute(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
      "WHERE datname = current_database() AND pid <> pg_backend_pid()");

  const auto started = std::chrono::steady_clock::now();
  // The other thread uses `client` until pending.get() returns, so this one must not touch it
  // before then.
  auto pending = std::async(std::launch::async, [&] { return client.request("POST", "/log", body("queued")); });
  // Five seconds leave four to spare beyond the acknowledgement timeout of one.
  const bool answered = pending.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  const int rows_meanwhile = stored_rows(db);
  // Reachable again either way, so that a missing answer fails the test instead of hanging it.
  execute_outside(fmt::format("ALTER DATABASE \"{}\" ALLOW_CONNECTIONS true", db.name()));
  ASSERT_TRUE(answered) << "no answer past the acknowledgement's timeout";
  auto queued = pending.get();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(queued.status, 202u) << queued.body;
  EXPECT_NE(queued.body.find("not yet stored"), std::string::npos) << queued.body;
  EXPECT_EQ(rows_meanwhile, 1);

  ASSERT_TRUE(eventually([&] { return stored_rows(db) == 2; }, kStoring)) << service.out();
  EXPECT_EQ(stored_in_order(db), "before,queued");
  EXPECT_EQ(client.request("POST", "/log", body("after")).status, 201u);
  // Needs no waiting: in this mode a 201 means that the row is already committed.
  EXPECT_EQ(stored_in_order(db), "before,queued,after");
}

TEST(Storage, DataThatCannotBeStoredDropsOnlyItselfFromItsBatch) {
  PgDatabase db;
  Config config = loopback_config_without_nats(db);
  ServiceProcess service(config);
  wait_ready(service);

  HttpClient client(config.http_adapter.port);
  std::vector<std::string> kept;
  {
    // Behind the lock the first request waits alone and the rest gather into
    // one batch, the bad one among them.
    TableLock lock(db);
    for (int i = 0; i < 20; ++i) {
      // The bad message gets its 201 like the others, because here the answer comes before storing
      // is tried. That leaves 19 of the 20 to be stored.
      const std::string msg = i == 10 ? std::string("bad \\u0000") : fmt::format("m{}", i);
      ASSERT_EQ(client.request("POST", "/log", body(msg)).status, 201u);
      if (i != 10) kept.push_back(msg);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(eventually([&] { return stored_rows(db) == 19; }, kStoring)) << service.out();
  // A second look after a pause catches rows added late, such as a message stored twice when its
  // batch is tried again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(stored_rows(db), 19);
  EXPECT_EQ(stored_in_order(db), joined(kept));
  const std::string out = service.out();
  EXPECT_EQ(occurrences(out, "[ERROR] [varrow] - Couldn't store record: "), 1u) << out;
}

TEST(Storage, SigtermStoresEverythingQueuedThenExitsZero) {
  PgDatabase db;
  Config config = loopback_config_without_nats(db);
  ServiceProcess service(config);
  wait_ready(service);

  HttpClient client(config.http_adapter.port);
  std::vector<std::string> answered;
  {
    TableLock lock(db);
    for (int i = 0; i < 50; ++i) {
      const std::string msg = fmt::format("m{}", i);
      ASSERT_EQ(client.request("POST", "/log", body(msg)).status, 201u);
      answered.push_back(msg);
    }
    // Sent while the lock still blocks every insert, so the stop begins with the requests
    // unstored.
    service.signal(SIGTERM);
    ASSERT_TRUE(service.wait_for_output("Stopping: taking no new requests")) << service.out();
    // Storing waits on the lock: the service waits with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(service.running());
  }
  // The lock went with the scope above, so the backlog can now drain and the process end.
  auto status = service.wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << service.out();
  EXPECT_EQ(*status, 0) << service.err();
  EXPECT_EQ(stored_in_order(db), joined(answered));
  // The count is all 50 because the lock was taken before the first post: none could be stored
  // ahead of the signal.
  EXPECT_TRUE(service.out().find("[INFO] [varrow] - Stopped: stored 50 requests while stopping, 0 left") !=
              std::string::npos)
      << service.out();
}

}  // namespace
