// Durable ingestion through JetStream against the built binary, a nats-server
// of each test's own with JetStream on (file storage in a folder of its own)
// and the test command's PostgreSQL: every published message is stored
// exactly once through crashes of the service, a restart of nats-server, an
// unreachable database, and several instances on one consumer. Also the
// commit whose answer is lost, on the HTTP path (which has no stream
// positions to fall back on).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nats/nats.h>

#include "service_config.hpp"
#include "service_process.hpp"
#include "support/http_client.hpp"
#include "support/pg_fixture.hpp"
#include "support/ports.hpp"
#include "support/tcp_proxy.hpp"

using varrow::config::Config;
using varrow::config::JetStreamConfig;
using varrow::testing::eventually;
using varrow::testing::free_port;
using varrow::testing::loopback_config;
using varrow::testing::PgDatabase;
using varrow::testing::port_open;
using varrow::testing::ServiceProcess;
using varrow::testing::stored_rows;
using varrow::testing::TcpProxy;
using varrow::testing::wait_ready;

namespace {

constexpr const char* kStream = "LOGS";
constexpr const char* kConsumer = "storers";
// Short, so that what a killed instance held comes back within the test.
constexpr std::int64_t kAckWaitMs = 2000;
constexpr auto kStoring = std::chrono::seconds(90);

// A nats-server with JetStream on, its store in a folder of its own that
// outlives a restart.
class JetStreamServer {
 public:
  JetStreamServer()
      : port_(free_port()),
        dir_(std::filesystem::temp_directory_path() / fmt::format("varrow-js-{}-{}", ::getpid(), port_)) {
    std::filesystem::create_directories(dir_);
    start();
  }
  ~JetStreamServer() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::uint16_t port() const { return port_; }
  std::string url() const { return fmt::format("nats://127.0.0.1:{}", port_); }

  void start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string port = std::to_string(port_);
      const std::string store = (dir_ / "store").string();
      const std::string log = (dir_ / "server.log").string();
      ::execlp("nats-server", "nats-server", "-js", "-sd", store.c_str(), "-a", "127.0.0.1", "-p", port.c_str(), "-l",
               log.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(eventually([&] { return port_open(port_); }, std::chrono::seconds(10))) << "nats-server did not start";
  }

  // An orderly stop: the server writes its state, as on a restart by an operator.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::uint16_t port_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

// The test's own client: makes the stream and the consumer, and publishes.
class Publisher {
 public:
  explicit Publisher(const JetStreamServer& server) {
    natsOptions* options = nullptr;
    natsOptions_Create(&options);
    natsOptions_SetURL(options, server.url().c_str());
    natsOptions_SetMaxReconnect(options, -1);
    natsOptions_SetReconnectWait(options, 100);
    natsOptions_SetRetryOnFailedConnect(options, true, nullptr, nullptr);
    EXPECT_EQ(natsConnection_Connect(&connection_, options), NATS_OK) << nats_GetLastError(nullptr);
    natsOptions_Destroy(options);
    jsOptions js_options;
    jsOptions_Init(&js_options);
    js_options.Wait = 10000;
    js_options.PublishAsync.MaxPending = 2000;
    EXPECT_EQ(natsConnection_JetStream(&js_, connection_, &js_options), NATS_OK);
  }
  ~Publisher() {
    jsCtx_Destroy(js_);
    natsConnection_Destroy(connection_);
  }

  void make_stream_and_consumer(const std::string& subject) {
    jsStreamConfig stream;
    jsStreamConfig_Init(&stream);
    stream.Name = kStream;
    const char* subjects[] = {subject.c_str()};
    stream.Subjects = subjects;
    stream.SubjectsLen = 1;
    stream.Storage = js_FileStorage;
    jsStreamInfo* stream_info = nullptr;
    ASSERT_EQ(js_AddStream(&stream_info, js_, &stream, nullptr, nullptr), NATS_OK) << nats_GetLastError(nullptr);
    jsStreamInfo_Destroy(stream_info);
    jsConsumerConfig consumer;
    jsConsumerConfig_Init(&consumer);
    consumer.Durable = kConsumer;
    consumer.AckPolicy = js_AckExplicit;
    consumer.AckWait = kAckWaitMs * 1'000'000;
    consumer.MaxAckPending = 20000;
    jsConsumerInfo* consumer_info = nullptr;
    ASSERT_EQ(js_AddConsumer(&consumer_info, js_, kStream, &consumer, nullptr, nullptr), NATS_OK)
        << nats_GetLastError(nullptr);
    jsConsumerInfo_Destroy(consumer_info);
  }

  // Messages `first` to `last` - 1, each tagged with its number in `meta`;
  // every one acknowledged by the stream before this returns.
  void publish(const std::string& subject, int first, int last) {
    for (int i = first; i < last; ++i) {
      const std::string payload = fmt::format(
          R"({{"lvl":1,"log_t":"2026-12-17T05:00:00Z","app":"js","meta":{{"tag":"t{}"}},"msg":"message {}"}})", i, i);
      for (;;) {
        const natsStatus status =
            js_PublishAsync(js_, subject.c_str(), payload.data(), static_cast<int>(payload.size()), nullptr);
        if (status == NATS_OK) break;
        // Only while the server is away (a restart): try again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    jsPubOptions wait;
    jsPubOptions_Init(&wait);
    wait.MaxWait = 60000;
    ASSERT_EQ(js_PublishAsyncComplete(js_, &wait), NATS_OK) << nats_GetLastError(nullptr);
    natsMsgList failed{nullptr, 0};
    if (js_PublishAsyncGetPendingList(&failed, js_) == NATS_OK) {
      // Those the server never confirmed (it was away): published again.
      for (int i = 0; i < failed.Count; ++i) {
        EXPECT_EQ(js_PublishMsgAsync(js_, &failed.Msgs[i], nullptr), NATS_OK);
      }
      natsMsgList_Destroy(&failed);
      ASSERT_EQ(js_PublishAsyncComplete(js_, &wait), NATS_OK);
    }
  }

 private:
  natsConnection* connection_ = nullptr;
  jsCtx* js_ = nullptr;
};

struct Tally {
  int rows = 0;
  int tags = 0;
  int twice = 0;  // tags stored more than once
};

Tally tally(const PgDatabase& db) {
  Tally t;
  t.rows = stored_rows(db);
  t.tags = std::stoi(db.query_value("SELECT count(DISTINCT metadata->>'tag') FROM log_records").value());
  t.twice = std::stoi(db.query_value("SELECT count(*) FROM (SELECT metadata->>'tag' FROM log_records "
                                     "GROUP BY 1 HAVING count(*) > 1) d")
                          .value());
  return t;
}

// Every one of `count` tags is stored, none twice.
void expect_exactly_once(const PgDatabase& db, int count) {
  ASSERT_TRUE(eventually([&] { return stored_rows(db) >= count; }, kStoring)) << "stored " << stored_rows(db);
  // Anything stored twice would show up within a redelivery or two.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kAckWaitMs));
  const Tally t = tally(db);
  EXPECT_EQ(t.tags, count);
  EXPECT_EQ(t.twice, 0);
  EXPECT_EQ(t.rows, count);
}

Config jetstream_config(const PgDatabase& db, const JetStreamServer& server) {
  Config c = loopback_config(db);
  c.nats.port = server.port();
  c.nats.jetstream = JetStreamConfig{kStream, kConsumer, false};
  // Small groups: more transactions, so that a crash finds one in flight.
  c.pipeline.batch_max_requests = 500;
  return c;
}

// The end of what the service printed, for a failure's message.
std::string last_lines(const std::string& text, int lines) {
  std::size_t from = text.size();
  for (int seen = 0; from > 0 && seen <= lines;) {
    if (text[--from] == '\n') ++seen;
  }
  return text.substr(from);
}

std::string subject_of(const Config& c) { return c.nats.topic_prefix + "j"; }

void wait_reading(const ServiceProcess& service) {
  ASSERT_TRUE(service.wait_for_output("NATS: Awaiting messages")) << service.out() << service.err();
}

}  // namespace

TEST(JetStream, EveryMessageStoredOnceThroughTwoKillsWhileStoring) {
  PgDatabase db;
  JetStreamServer server;
  const Config config = jetstream_config(db, server);
  Publisher publisher(server);
  publisher.make_stream_and_consumer(subject_of(config));
  constexpr int kMessages = 100'000;
  publisher.publish(subject_of(config), 0, kMessages);

  for (const int kill_at : {kMessages / 5, kMessages / 2}) {
    ServiceProcess service(config);
    wait_reading(service);
    ASSERT_TRUE(eventually([&] { return stored_rows(db) >= kill_at; }, kStoring)) << service.out();
    service.signal(SIGKILL);
  }
  ServiceProcess last(config);
  expect_exactly_once(db, kMessages);
  // The positions table keeps about the messages in flight, not the stream:
  // the acknowledgement floor reaches the store with the next group stored.
  publisher.publish(subject_of(config), kMessages, kMessages + 1);
  EXPECT_TRUE(eventually(
      [&] { return std::stoi(db.query_value("SELECT count(*) FROM ingest_positions").value()) < kMessages / 10; },
      std::chrono::seconds(20)));
}

TEST(JetStream, NothingLostNorTwiceAcrossANatsServerRestart) {
  PgDatabase db;
  JetStreamServer server;
  const Config config = jetstream_config(db, server);
  {
    Publisher publisher(server);
    publisher.make_stream_and_consumer(subject_of(config));
    publisher.publish(subject_of(config), 0, 10'000);
  }
  ServiceProcess service(config);
  wait_reading(service);
  ASSERT_TRUE(eventually([&] { return stored_rows(db) >= 2'000; }, kStoring));
  server.stop();
  server.start();
  {
    // Published while the service reconnects.
    Publisher publisher(server);
    publisher.publish(subject_of(config), 10'000, 15'000);
  }
  expect_exactly_once(db, 15'000);
  EXPECT_TRUE(service.running()) << last_lines(service.out(), 40) << last_lines(service.err(), 400);
}

TEST(JetStream, AllStoredOnceAfterTheDatabaseWasUnreachableForTenSeconds) {
  PgDatabase db;
  JetStreamServer server;
  TcpProxy proxy(db.config().port);
  Config config = jetstream_config(db, server);
  config.db.host = "127.0.0.1";
  config.db.port = proxy.port();
  Publisher publisher(server);
  publisher.make_stream_and_consumer(subject_of(config));
  ServiceProcess service(config);
  wait_ready(service);
  wait_reading(service);

  std::atomic<bool> publishing{true};
  std::atomic<int> published{0};
  std::thread feeder([&] {
    // Messages keep arriving throughout the outage.
    for (int round = 0; publishing; ++round) {
      publisher.publish(subject_of(config), round * 500, (round + 1) * 500);
      published = (round + 1) * 500;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  proxy.refuse();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  proxy.open();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  publishing = false;
  feeder.join();

  EXPECT_TRUE(service.wait_for_output("Storing stopped")) << service.out();
  expect_exactly_once(db, published.load());
}

TEST(JetStream, TwoInstancesOnOneConsumerOneKilledStoreEveryMessageOnce) {
  PgDatabase db;
  JetStreamServer server;
  const Config first_config = jetstream_config(db, server);
  Config second_config = first_config;
  Config ports = loopback_config(db);
  second_config.api = ports.api;
  second_config.http_adapter = ports.http_adapter;
  second_config.admin = ports.admin;
  Publisher publisher(server);
  publisher.make_stream_and_consumer(subject_of(first_config));
  constexpr int kMessages = 30'000;

  ServiceProcess first(first_config);
  ServiceProcess second(second_config);
  wait_reading(first);
  wait_reading(second);
  std::thread feeder([&] { publisher.publish(subject_of(first_config), 0, kMessages); });
  ASSERT_TRUE(eventually([&] { return stored_rows(db) >= kMessages / 4; }, kStoring));
  second.signal(SIGKILL);
  feeder.join();
  expect_exactly_once(db, kMessages);
  // Both took their share before the kill.
  EXPECT_TRUE(first.running());
}

TEST(JetStream, AMissingStreamOrConsumerIsAStartUpErrorUnlessCreated) {
  PgDatabase db;
  JetStreamServer server;
  Config config = jetstream_config(db, server);
  {
    ServiceProcess service(config);
    ASSERT_TRUE(service.wait_for_output(
        "[ERROR] [varrow] - NATS: JetStream stream LOGS does not exist (nats.jetstream.create is false)"))
        << service.out();
  }
  config.nats.jetstream->create = true;
  ServiceProcess service(config);
  wait_reading(service);
  Publisher publisher(server);
  publisher.publish(subject_of(config), 0, 100);
  expect_exactly_once(db, 100);
}

TEST(JetStream, AnUnavailableJetStreamIsWaitedForWithOneErrorLine) {
  PgDatabase db;
  JetStreamServer server;
  Config config = jetstream_config(db, server);
  config.nats.jetstream->create = true;
  server.stop();
  ServiceProcess service(config);
  ASSERT_TRUE(service.wait_for_output("NATS: JetStream is not available")) << service.out();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  server.start();
  wait_reading(service);
  const std::string out = service.out();
  std::size_t lines = 0;
  for (auto at = out.find("JetStream is not available"); at != std::string::npos;
       at = out.find("JetStream is not available", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << out;
  Publisher publisher(server);
  publisher.publish(subject_of(config), 0, 100);
  expect_exactly_once(db, 100);
}

// The connection fails after the COMMIT left and before its answer came: the
// service asks the database on another connection whether the transaction
// committed, instead of storing the group again.
TEST(UnansweredCommit, AGroupWhoseCommitAnswerWasLostIsStoredOnce) {
  PgDatabase db;
  TcpProxy proxy(db.config().port);
  Config config = varrow::testing::loopback_config_without_nats(db);
  config.db.host = "127.0.0.1";
  config.db.port = proxy.port();
  config.http_adapter.ack = varrow::config::AckMode::Stored;
  // Nothing else of the service may commit through the proxy meanwhile.
  config.retention.partitions_ahead = 0;
  ServiceProcess service(config);
  wait_ready(service);
  proxy.drop_after("COMMIT");

  varrow::testing::HttpClient client(config.http_adapter.port, std::chrono::seconds(30));
  const auto answer = client.request(
      "POST", "/log", R"({"lvl":1,"log_t":"2026-12-17T05:00:00Z","app":"a","meta":{"tag":"once"},"msg":"m"})");
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(proxy.drops(), 1);
  EXPECT_EQ(stored_rows(db), 1);
  EXPECT_TRUE(service.wait_for_output("had committed although its answer was lost")) << service.out();
}
