// The deployment of scripts/cluster.sh under load and under faults: three
// instances behind nginx, a 3-node NATS cluster, a PostgreSQL primary and a
// streaming replica, all on loopback.
//
// Steady part: 10,000 requests posted through the balancer, 900 posted to the
// instances directly in three ordered streams, and 10,000 published on NATS
// are each stored exactly once; a feed client on every instance receives all
// of them, each once, in id order; listings come from the replica. Fault part: while requests are posted, one instance,
// one NATS node and the replica are ended at once as a crash would; every request answered 201 is stored (the instances
// answer 201 once the row is committed), and a request stored twice is one the test retried. Afterwards every part is
// back and NATS ingestion shares the work again.

#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <nats/nats.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "db/postgres/handles.hpp"
#include "feed_watcher.hpp"
#include "support/http_client.hpp"

using varrow::testing::HttpClient;
using varrow::testing::Watcher;
using namespace std::chrono_literals;

namespace {

constexpr int kInstances = 3;
constexpr int kThroughBalancer = 10'000;
constexpr int kOverNats = 10'000;
constexpr int kDirectPerInstance = 300;
constexpr int kPosters = 32;
constexpr auto kStoreLimit = 120s;
constexpr auto kAnswerLimit = 30s;
// NATS delivers at most once: a subscriber that falls too far behind loses
// messages. The publisher keeps at most this many of its messages unstored.
constexpr int kNatsInFlight = 1'000;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The cluster of scripts/cluster.sh in a folder of the test's own, stopped
// (and its folder removed) when the object goes.
class Cluster {
 public:
  Cluster() : dir_(std::filesystem::temp_directory_path() / fmt::format("varrow-cluster-{}", ::getpid())) {
    std::filesystem::remove_all(dir_);
    // Below Linux's ephemeral range (32768-60999): a fixed listening port
    // inside it can be taken at any moment by another test's outgoing
    // connection, and PostgreSQL then fails to bind.
    const char* base = std::getenv("VARROW_TEST_CLUSTER_PORT_BASE");
    base_ = base != nullptr ? base : "26100";
    started_ = script("start");
    if (!started_) return;
    std::ifstream env(dir_ / "cluster.env");
    for (std::string line; std::getline(env, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) values_[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  ~Cluster() {
    script("stop");
    // The script's own output stays only where it may explain a failure.
    if (!::testing::Test::HasFailure()) std::filesystem::remove(log_path());
  }
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  bool started() const { return started_; }
  std::string log() const { return read_file(log_path()); }
  std::string part_log(const std::string& name) const { return read_file(dir_ / "logs" / (name + ".log")); }
  std::uint16_t port(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) throw std::runtime_error("cluster.env has no " + name);
    return static_cast<std::uint16_t>(std::stoi(it->second));
  }
  std::uint16_t port(const std::string& name, int instance) const { return port(fmt::format("{}_{}", name, instance)); }
  std::string password() const {
    std::string text = read_file(dir_ / "pg-password");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // scripts/cluster.sh with these arguments; true when it succeeded.
  bool script(const std::string& arguments) const {
    const std::string command = fmt::format(
        "CLUSTER_DIR='{}' CLUSTER_PORT_BASE='{}' VARROW_BIN='{}' CLUSTER_PG_FSYNC=off bash '{}/scripts/cluster.sh' {} "
        ">>'{}' 2>&1",
        dir_.string(), base_, VARROW_BINARY, VARROW_SOURCE_DIR, arguments, log_path().string());
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  std::filesystem::path log_path() const {
    return std::filesystem::temp_directory_path() / fmt::format("varrow-cluster-{}.log", ::getpid());
  }

  std::filesystem::path dir_;
  std::string base_;
  bool started_ = false;
  std::map<std::string, std::string> values_;
};

// A blocking session on one of the cluster's PostgreSQL servers.
class Sql {
 public:
  Sql(std::uint16_t port, const std::string& password) {
    const std::string info =
        fmt::format("host=127.0.0.1 port={} dbname=vrow user=postgres password={} connect_timeout=10", port, password);
    conn_.reset(PQconnectdb(info.c_str()));
    if (PQstatus(conn_.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_.get()));
  }
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;

  // Every row's first column (NULL as "").
  std::vector<std::string> column(const std::string& sql) const {
    const varrow::db::postgres::PgResult result(PQexec(conn_.get(), sql.c_str()));
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      throw std::runtime_error(fmt::format("{}: {}", sql, PQresultErrorMessage(result.get())));
    }
    std::vector<std::string> values;
    for (int row = 0; row < PQntuples(result.get()); ++row) values.emplace_back(PQgetvalue(result.get(), row, 0));
    return values;
  }
  std::string value(const std::string& sql) const {
    auto values = column(sql);
    return values.empty() ? std::string() : values.front();
  }

 private:
  varrow::db::postgres::PgConn conn_;
};

std::string request_body(const std::string& app, const std::string& msg) {
  return nlohmann::json{
      {"lvl", 1}, {"log_t", "2024-05-06T07:08:09Z"}, {"app", app}, {"meta", {{"via", app}}}, {"msg", msg}}
      .dump();
}

// What posting a set of requests came to.
struct Posted {
  std::set<std::string> answered_201;  // msg texts
  std::set<std::string> retried;       // a failed attempt came before the last one
  std::set<std::string> unanswered;    // given up at the deadline
  int failed_attempts = 0;

  void add(const Posted& other) {
    answered_201.insert(other.answered_201.begin(), other.answered_201.end());
    retried.insert(other.retried.begin(), other.retried.end());
    unanswered.insert(other.unanswered.begin(), other.unanswered.end());
    failed_attempts += other.failed_attempts;
  }
};

using Clock = std::chrono::steady_clock;

// Posts one request at a time to POST /log on `port`, on one kept-alive
// connection, each until it is answered 201: a refused, failed or lost
// attempt is retried on a new connection after a pause. Takes msgs from
// `next` until it gives none; gives up on a request at `deadline`.
Posted post_each(std::uint16_t port, const std::string& app, const std::function<std::optional<std::string>()>& next,
                 Clock::time_point deadline) {
  Posted posted;
  std::unique_ptr<HttpClient> client;
  while (auto msg = next()) {
    bool retried = false;
    unsigned status = 0;
    while (Clock::now() < deadline) {
      try {
        // A slow answer is waited for: given up on, the request would be
        // sent again and might then be stored twice.
        if (!client) client = std::make_unique<HttpClient>(port, kAnswerLimit);
        status = client->request("POST", "/log", request_body(app, *msg)).status;
      } catch (const std::exception&) {
        status = 0;
      }
      if (status == 201) break;
      retried = true;
      client.reset();
      ++posted.failed_attempts;
      std::this_thread::sleep_for(50ms);
    }
    if (status != 201) {
      posted.unanswered.insert(*msg);
      break;
    }
    posted.answered_201.insert(*msg);
    if (retried) posted.retried.insert(*msg);
  }
  return posted;
}

// `msgs` split among `threads` posters on `port`.
Posted post_all(std::uint16_t port, const std::string& app, const std::vector<std::string>& msgs, int threads,
                Clock::time_point deadline) {
  std::vector<Posted> results(threads);
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t) {
    posters.emplace_back([&, t] {
      std::size_t i = t;
      results[t] = post_each(
          port, app,
          [&]() -> std::optional<std::string> {
            if (i >= msgs.size()) return std::nullopt;
            auto msg = msgs[i];
            i += threads;
            return msg;
          },
          deadline);
    });
  }
  for (auto& poster : posters) poster.join();
  Posted all;
  for (const auto& result : results) all.add(result);
  return all;
}

std::vector<std::string> numbered(const std::string& prefix, int count) {
  std::vector<std::string> msgs;
  for (int i = 0; i < count; ++i) msgs.push_back(fmt::format("{}{}", prefix, i));
  return msgs;
}

// Publishes every msg as a log request on the NATS cluster, through a
// connection that knows all its nodes, keeping at most kNatsInFlight of them
// unstored (`stored` counts them). Returns how many were handed over.
int publish_all(const std::vector<std::uint16_t>& ports, const std::vector<std::string>& msgs,
                const std::function<int()>& stored) {
  std::vector<std::string> urls;
  for (auto port : ports) urls.push_back(fmt::format("nats://127.0.0.1:{}", port));
  std::vector<const char*> servers;
  for (const auto& url : urls) servers.push_back(url.c_str());
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  if (natsOptions_Create(&options) != NATS_OK) return 0;
  natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
  int published = 0;
  if (natsConnection_Connect(&connection, options) == NATS_OK) {
    const auto deadline = Clock::now() + kStoreLimit;
    for (const auto& msg : msgs) {
      if (published % 250 == 0) {
        natsConnection_FlushTimeout(connection, 10'000);
        while (published - stored() > kNatsInFlight && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
      }
      if (natsConnection_PublishString(connection, "vrow.message.j", request_body("nats", msg).c_str()) == NATS_OK) {
        ++published;
      }
    }
    if (natsConnection_FlushTimeout(connection, 10'000) != NATS_OK) published = 0;
    natsConnection_Destroy(connection);
  }
  natsOptions_Destroy(options);
  return published;
}

// The feed of one instance, read on a thread of its own until `expected`
// records came, the feed ends or `stop` is called.
class FeedReader {
 public:
  struct Seen {
    std::int64_t id;
    std::string msg;
  };

  FeedReader(std::uint16_t port, std::size_t expected) : watcher_(port, "/"), expected_(expected) {
    thread_ = std::thread([this] {
      // A read that times out ends the reader: the stream is then unusable.
      while (!stopping_) {
        auto text = watcher_.next_text(15s);
        if (!text) break;
        auto record = nlohmann::json::parse(*text);
        std::lock_guard lock(mutex_);
        seen_.push_back({record.at("id").get<std::int64_t>(), record.at("msg").get<std::string>()});
        if (seen_.size() >= expected_) break;
      }
      done_ = true;
    });
  }
  ~FeedReader() { stop(); }

  bool connected() const { return !watcher_.refused_status; }
  // Waits until the reader stopped by itself or `limit` passed.
  void wait(std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  Watcher watcher_;
  std::size_t expected_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

bool eventually(const std::function<bool()>& condition, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return condition();
}

std::vector<std::string> listed_msgs(std::uint16_t port, const std::string& query) {
  auto answer = HttpClient(port).request("GET", "/logs" + query);
  if (answer.status != 200) throw std::runtime_error(fmt::format("GET /logs{} answered {}", query, answer.status));
  std::vector<std::string> msgs;
  for (const auto& record : nlohmann::json::parse(answer.body)) msgs.push_back(record.at("msg").get<std::string>());
  return msgs;
}

}  // namespace

TEST(Cluster, StoresEachRequestOnceFeedsEveryInstanceListsFromTheReplicaAndSurvivesCrashes) {
  Cluster cluster;
  ASSERT_TRUE(cluster.started()) << cluster.log();
  // On a failure, what the parts said, before the cluster's folder goes.
  struct Diagnostics {
    const Cluster& cluster;
    ~Diagnostics() {
      if (!::testing::Test::HasFailure()) return;
      for (const char* part : {"varrow-1", "varrow-2", "varrow-3", "nats-1", "nats-2", "nats-3"}) {
        const std::string log = cluster.part_log(part);
        std::cout << "--- " << part << " (last lines)\n" << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
      }
    }
  } diagnostics{cluster};
  const auto front = cluster.port("FRONT_PORT");
  Sql primary(cluster.port("PG_PRIMARY_PORT"), cluster.password());
  Sql replica(cluster.port("PG_REPLICA_PORT"), cluster.password());
  std::vector<std::uint16_t> nats_ports;
  for (int n = 1; n <= kInstances; ++n) nats_ports.push_back(cluster.port("NATS_PORT", n));

  // --- Steady: everything stored once, every feed complete and in order.
  const auto through_balancer = numbered("balanced-", kThroughBalancer);
  const auto over_nats = numbered("nats-", kOverNats);
  std::vector<std::vector<std::string>> direct(kInstances);
  std::size_t expected_total = through_balancer.size() + over_nats.size();
  for (int n = 1; n <= kInstances; ++n) {
    direct[n - 1] = numbered(fmt::format("direct-{}-", n), kDirectPerInstance);
    expected_total += direct[n - 1].size();
  }

  std::vector<std::unique_ptr<FeedReader>> feeds;
  for (int n = 1; n <= kInstances; ++n) {
    feeds.push_back(std::make_unique<FeedReader>(cluster.port("FEED_PORT", n), expected_total));
    ASSERT_TRUE(feeds.back()->connected()) << "feed of instance " << n;
  }

  const auto started = Clock::now();
  const auto deadline = started + kStoreLimit;
  Posted balanced;
  std::vector<Posted> direct_posted(kInstances);
  int published = 0;
  {
    std::vector<std::thread> load;
    load.emplace_back([&] { balanced = post_all(front, "balanced", through_balancer, kPosters, deadline); });
    load.emplace_back([&] {
      Sql counter(cluster.port("PG_PRIMARY_PORT"), cluster.password());
      published = publish_all(nats_ports, over_nats, [&] {
        return std::stoi(counter.value("SELECT count(*) FROM log_records WHERE app = 'nats'"));
      });
    });
    // One poster per instance, straight to it: each of its requests is
    // committed before the next is sent, so the instance stores them in order.
    for (int n = 1; n <= kInstances; ++n) {
      load.emplace_back([&, n] {
        direct_posted[n - 1] =
            post_all(cluster.port("INGEST_PORT", n), fmt::format("direct-{}", n), direct[n - 1], 1, deadline);
      });
    }
    for (auto& thread : load) thread.join();
  }
  const auto posted_in = Clock::now() - started;
  ASSERT_EQ(published, kOverNats);
  EXPECT_EQ(balanced.answered_201.size(), through_balancer.size());
  EXPECT_EQ(balanced.failed_attempts, 0) << "no fault yet, yet requests were refused";

  ASSERT_TRUE(eventually(
      [&] { return std::stoul(primary.value("SELECT count(*) FROM log_records")) >= expected_total; }, kStoreLimit))
      << primary.value("SELECT count(*) FROM log_records") << " of " << expected_total << " stored; by app: "
      << fmt::format("{}",
                     fmt::join(primary.column("SELECT app || ' ' || count(*) FROM log_records GROUP BY app"), ", "));
  std::this_thread::sleep_for(500ms);  // a NATS message stored twice would show now
  EXPECT_EQ(primary.value("SELECT count(*) FROM log_records"), std::to_string(expected_total));
  EXPECT_EQ(primary.value("SELECT count(DISTINCT msg) FROM log_records"), std::to_string(expected_total));
  EXPECT_EQ(primary.value("SELECT count(*) FROM log_records WHERE msg LIKE 'nats-%'"), std::to_string(kOverNats));
  EXPECT_EQ(primary.value("SELECT count(*) FROM log_records WHERE msg LIKE 'balanced-%'"),
            std::to_string(kThroughBalancer));
  std::cout << fmt::format("stored {} records in {} ms\n", expected_total,
                           std::chrono::duration_cast<std::chrono::milliseconds>(posted_in).count());

  std::set<std::string> expected_msgs(through_balancer.begin(), through_balancer.end());
  expected_msgs.insert(over_nats.begin(), over_nats.end());
  for (const auto& stream : direct) expected_msgs.insert(stream.begin(), stream.end());
  for (int n = 1; n <= kInstances; ++n) {
    auto& feed = *feeds[n - 1];
    feed.wait(30s);
    feed.stop();
    const auto seen = feed.seen();
    std::set<std::string> distinct;
    for (const auto& record : seen) distinct.insert(record.msg);
    EXPECT_EQ(seen.size(), expected_total) << "feed of instance " << n;
    EXPECT_EQ(distinct, expected_msgs) << "feed of instance " << n;
    // One order on every feed: the records' ids, rising. So each instance's
    // records come in the order it stored them, which the direct streams
    // show by their numbers.
    std::int64_t previous = 0;
    int out_of_order = 0;
    for (const auto& record : seen) {
      if (record.id <= previous) ++out_of_order;
      previous = record.id;
    }
    EXPECT_EQ(out_of_order, 0) << "feed of instance " << n;
    for (int stream = 1; stream <= kInstances; ++stream) {
      const std::string prefix = fmt::format("direct-{}-", stream);
      int next = 0;
      for (const auto& record : seen) {
        if (!record.msg.starts_with(prefix)) continue;
        EXPECT_EQ(record.msg, prefix + std::to_string(next)) << "feed of instance " << n;
        if (record.msg != prefix + std::to_string(next)) break;
        ++next;
      }
    }
  }

  // --- Listings come from the replica: with its replay paused, a record
  // committed on the primary is not listed by any instance until it resumes.
  ASSERT_TRUE(eventually(
      [&] { return replica.value("SELECT count(*) FROM log_records") == std::to_string(expected_total); }, 30s));
  replica.value("SELECT pg_wal_replay_pause()");
  ASSERT_EQ(HttpClient(front).request("POST", "/log", request_body("probe", "committed on the primary")).status, 201u);
  EXPECT_EQ(primary.value("SELECT count(*) FROM log_records WHERE app = 'probe'"), "1");
  for (int n = 1; n <= kInstances; ++n) {
    EXPECT_TRUE(listed_msgs(cluster.port("QUERY_PORT", n), "?apps[]=probe").empty()) << "instance " << n;
    EXPECT_EQ(listed_msgs(cluster.port("QUERY_PORT", n), "?apps[]=balanced").size(), 70u) << "instance " << n;
  }
  replica.value("SELECT pg_wal_replay_resume()");
  for (int n = 1; n <= kInstances; ++n) {
    EXPECT_TRUE(
        eventually([&] { return listed_msgs(cluster.port("QUERY_PORT", n), "?apps[]=probe").size() == 1; }, 10s))
        << "instance " << n;
  }

  // --- Crashes under load: an instance, a NATS node and the replica end at
  // once, then come back. Nothing answered 201 is lost.
  std::atomic<bool> faults_over{false};
  std::vector<Posted> during(6);
  std::vector<std::thread> posting;
  const auto fault_deadline = Clock::now() + kStoreLimit;
  for (int t = 0; t < static_cast<int>(during.size()); ++t) {
    posting.emplace_back([&, t] {
      int k = 0;
      during[t] = post_each(
          front, "fault",
          [&]() -> std::optional<std::string> {
            if (faults_over) return std::nullopt;
            return fmt::format("fault-{}-{}", t, k++);
          },
          fault_deadline);
    });
  }
  std::this_thread::sleep_for(500ms);
  for (const char* step : {"kill varrow 2", "kill nats 1", "kill replica"}) {
    EXPECT_TRUE(cluster.script(step)) << step << "\n" << cluster.log();
    std::this_thread::sleep_for(700ms);
  }
  // Listings fail while their server is away; storing goes on.
  EXPECT_EQ(HttpClient(cluster.port("QUERY_PORT", 1)).request("GET", "/logs").status, 500u);
  for (const char* step : {"revive replica", "revive nats 1", "revive varrow 2"}) {
    EXPECT_TRUE(cluster.script(step)) << step << "\n" << cluster.log();
  }
  std::this_thread::sleep_for(1s);
  faults_over = true;
  for (auto& thread : posting) thread.join();
  Posted during_faults;
  for (const auto& part : during) during_faults.add(part);
  EXPECT_TRUE(during_faults.unanswered.empty())
      << during_faults.unanswered.size() << " requests never answered 201 within the limit";

  std::map<std::string, int> stored_times;
  for (const auto& msg : primary.column("SELECT msg FROM log_records WHERE app = 'fault'")) ++stored_times[msg];
  int lost = 0;
  int repeated_unretried = 0;
  for (const auto& msg : during_faults.answered_201) {
    if (stored_times[msg] == 0) ++lost;
    if (stored_times[msg] > 1 && !during_faults.retried.contains(msg)) ++repeated_unretried;
  }
  EXPECT_EQ(lost, 0) << "requests answered 201 and not stored";
  EXPECT_EQ(repeated_unretried, 0) << "requests stored twice though sent once";
  // How much the crashes touched: the attempts refused or lost, retried.
  std::cout << fmt::format("during the crashes: {} answered 201, {} failed attempts, {} retried requests\n",
                           during_faults.answered_201.size(), during_faults.failed_attempts,
                           during_faults.retried.size());

  // --- Everything is back: NATS work is shared and stored once again, and
  // listings answer from the replica.
  const auto after = numbered("after-", 300);
  ASSERT_EQ(publish_all(nats_ports, after, [] { return 0; }), 300);
  EXPECT_TRUE(eventually(
      [&] { return primary.value("SELECT count(*) FROM log_records WHERE msg LIKE 'after-%'") == "300"; }, 30s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(primary.value("SELECT count(DISTINCT msg) FROM log_records WHERE msg LIKE 'after-%'"), "300");
  EXPECT_EQ(primary.value("SELECT count(*) FROM log_records WHERE msg LIKE 'after-%'"), "300");
  EXPECT_TRUE(eventually([&] { return listed_msgs(front, "?apps[]=fault").size() == 70; }, 20s));
}
