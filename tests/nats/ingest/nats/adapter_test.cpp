// The NATS adapter against real nats-servers on loopback: the shared server
// of the test command for message handling, servers of the tests' own where
// a test stops the server or must keep its subjects to itself.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <limits>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "ingest/nats/adapter.hpp"
#include "ingest/nats/serve.hpp"
#include "nats/nats_helpers.hpp"
#include "support/async.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"

namespace varrow::ingest::nats {
namespace {

using testing::CapturedRecord;
using testing::LogCapture;
using testing::OwnNatsServer;
using testing::Publisher;
using testing::request_json;

constexpr const char* kRefused = "Could not connect to NATS server";

std::string unique_prefix() {
  static int counter = 0;
  return fmt::format("varrow.test.{}.{}.", ::getpid(), ++counter);
}

std::vector<std::string> messages_of(const std::vector<CapturedRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.message);
  return out;
}

std::vector<CapturedRecord> nats_lines() { return LogCapture::instance().of_target(std::string(kTarget)); }

class NatsAdapterTest : public ::testing::Test {
 protected:
  // The client's threads hand their outcomes over by posting into the
  // context, holding tracked work while they do; running it until it has no
  // work left makes sure none of them still touches it when it is destroyed.
  ~NatsAdapterTest() override {
    context_.restart();
    context_.run_for(std::chrono::seconds(10));
    if (!context_.stopped()) ADD_FAILURE() << "work still pending on the test's context";
  }

  void SetUp() override { LogCapture::instance().clear(); }

  // Ends a still running adapter as a stopping service does: with the request
  // queue closed, the next request makes it stop, silently.
  void TearDown() override {
    if (!launched_ || outcome_) return;
    requests_->close();
    ::testing::internal::CaptureStderr();
    try {
      Publisher publisher(config_.port);
      publisher.publish(config_.topic_prefix + "j", request_json("last"));
      publisher.flush();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    bool ended = testing::run_until(context_, [&] { return outcome_.has_value(); });
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended) << "the adapter did not stop after its request queue closed";
    EXPECT_TRUE(outcome_->has_value()) << outcome_->error().message;
    EXPECT_EQ(err, "");
  }

  static config::NatsConfig make_config(std::uint16_t port, std::string prefix, std::string host = "127.0.0.1") {
    config::NatsConfig config;
    config.host = std::move(host);
    config.port = port;
    config.topic_prefix = std::move(prefix);
    return config;
  }

  // Runs the adapter through NatsAdapter::start (the client's default
  // options), or through `run` with `options` when given.
  void launch(config::NatsConfig config, std::optional<client::ClientOptions> options = std::nullopt) {
    config_ = config;
    requests_.emplace(std::numeric_limits<std::size_t>::max());
    auto done = [this](std::exception_ptr error, Result<void, GenericError> outcome) {
      if (error) ADD_FAILURE() << "the adapter threw";
      outcome_ = std::move(outcome);
    };
    if (options) {
      boost::asio::co_spawn(context_, run(std::move(config), requests_->sender(), *options), done);
    } else {
      adapter_ = std::make_unique<NatsAdapter>(std::move(config));
      boost::asio::co_spawn(context_, adapter_->start(requests_->sender()), done);
    }
    launched_ = true;
  }

  // True once the adapter is in its message loop.
  bool serving() {
    return testing::run_until(
               context_,
               [&] { return outcome_.has_value() || LogCapture::instance().contains("NATS: Awaiting messages"); }) &&
           !outcome_;
  }

  // The next queued request, if any.
  std::optional<LogRequest> take_one() {
    auto batch = requests_->try_receive_batch(1, std::numeric_limits<std::size_t>::max());
    if (batch.empty()) return std::nullopt;
    requests_->finished(batch);
    return std::move(batch[0].request);
  }

  // Requests up to the one whose msg is `sentinel`, which is not included.
  std::vector<LogRequest> requests_until(const std::string& sentinel) {
    std::vector<LogRequest> got;
    bool seen = testing::run_until(context_, [&] {
      while (auto request = take_one()) {
        if (request->msg == sentinel) return true;
        got.push_back(std::move(*request));
      }
      return false;
    });
    EXPECT_TRUE(seen) << "sentinel " << sentinel << " never arrived";
    return got;
  }

  // A server of the test's own, started on a free port; it outlives the
  // test body so that TearDown can still reach the adapter through it.
  OwnNatsServer& own_server() {
    if (!own_server_) own_server_.emplace(testing::free_port());
    return *own_server_;
  }

  std::optional<OwnNatsServer> own_server_;
  boost::asio::io_context context_;
  config::NatsConfig config_;
  std::unique_ptr<NatsAdapter> adapter_;
  std::optional<RequestQueue> requests_;
  std::optional<Result<void, GenericError>> outcome_;
  bool launched_ = false;
};

TEST_F(NatsAdapterTest, LogsItsFourStartLinesInOrderWithTheDefaultPrefix) {
  // A server of its own: the default prefix must not reach other programs
  // that subscribe to it on the shared server.
  OwnNatsServer& server = own_server();
  launch(make_config(server.port(), "vrow.message.", "localhost"));
  ASSERT_TRUE(serving());

  auto lines = nats_lines();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(messages_of(lines));
  std::vector<std::string> expected = {
      fmt::format("NATS: connecting to localhost:{}", server.port()),
      "NATS: connected",
      "NATS: Subscribed to vrow.message.*",
      "NATS: Awaiting messages",
  };
  EXPECT_EQ(messages_of(lines), expected);
  for (const auto& line : lines) EXPECT_EQ(line.level, log::Level::Info) << line.message;
}

// Each case is published, then a valid sentinel request; deliveries keep
// their order, so whatever the case caused has happened when the sentinel
// arrives.
struct DeliveryCase {
  const char* name;
  std::string suffix;  // after the prefix
  std::string payload;
  bool reaches_channel;
  std::optional<std::string> error_start;  // the one Error line, if any
};

TEST_F(NatsAdapterTest, HandlesEachMessageAndGoesOn) {
  std::string prefix = unique_prefix();
  launch(make_config(testing::nats_port(), prefix));
  ASSERT_TRUE(serving());
  Publisher publisher(testing::nats_port());

  const std::string valid = request_json("case message");
  const std::vector<DeliveryCase> cases = {
      {"valid request", "j", valid, true, std::nullopt},
      {"unknown format", "json", valid, false, "Unknown format"},
      {"upper-case format", "J", valid, false, "Unknown format"},
      {"not JSON", "j", "not json", false, "Parsing message (not json) error: Error("},
      {"not UTF-8", "j", "\xff\xfe{\"msg\":1}", false, "Parsing message (_cannot read message_) error: "},
      {"empty payload", "j", "", false, "Parsing message () error: Error("},
      {"missing msg", "j", R"({"log_t":"2024-03-01T10:15:00Z","app":"a"})", false,
       R"(Parsing message ({"log_t":"2024-03-01T10:15:00Z","app":"a"}) error: Error("missing field `msg`", line: 1, column: )"},
      // The payload is taken by its length: a NUL byte does not end it.
      {"NUL inside payload", "j", valid + std::string("\0trailing", 9), false, "Parsing message ("},
      {"two tokens after the prefix", "j.extra", valid, false, std::nullopt},
  };

  int sentinel_number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::instance().clear();
    std::string sentinel = fmt::format("sentinel {}", ++sentinel_number);
    publisher.publish(prefix + c.suffix, c.payload);
    publisher.publish(prefix + "j", request_json(sentinel));
    publisher.flush();

    auto got = requests_until(sentinel);
    if (c.reaches_channel) {
      ASSERT_EQ(got.size(), 1u);
      auto expected = LogRequest::from_json(c.payload);
      ASSERT_TRUE(expected);
      EXPECT_EQ(got[0].lvl, expected->lvl);
      EXPECT_EQ(got[0].log_t, expected->log_t);
      EXPECT_EQ(got[0].app, expected->app);
      EXPECT_EQ(got[0].meta, expected->meta);
      EXPECT_EQ(got[0].msg, expected->msg);
    } else {
      EXPECT_TRUE(got.empty());
    }

    auto lines = nats_lines();
    if (c.error_start) {
      ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(messages_of(lines));
      EXPECT_EQ(lines[0].level, log::Level::Error);
      EXPECT_TRUE(lines[0].message.starts_with(*c.error_start)) << lines[0].message;
    } else {
      EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(messages_of(lines));
    }
  }
  EXPECT_FALSE(outcome_.has_value());
}

TEST_F(NatsAdapterTest, DeliversABurstOnceEachInPublishingOrder) {
  std::string prefix = unique_prefix();
  launch(make_config(testing::nats_port(), prefix));
  ASSERT_TRUE(serving());
  Publisher publisher(testing::nats_port());

  constexpr int kCount = 500;
  for (int i = 0; i < kCount; ++i) publisher.publish(prefix + "j", request_json(fmt::format("m{}", i)));
  publisher.publish(prefix + "j", request_json("end"));
  publisher.flush();

  auto got = requests_until("end");
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i].msg, fmt::format("m{}", i));
}

TEST_F(NatsAdapterTest, PrefixWithoutTrailingDotSubscribesToExactlyPrefixAndStar) {
  // Own server: the adapter is ended by stopping it, since no request can
  // reach the channel under such a prefix.
  OwnNatsServer& server = own_server();
  std::string prefix = fmt::format("varrowtest{}", ::getpid());
  launch(make_config(server.port(), prefix), client::ClientOptions{.allow_reconnect = false});
  ASSERT_TRUE(serving());

  {
    Publisher publisher(server.port());
    publisher.publish(prefix + "j", request_json("a"));
    publisher.publish(prefix + ".j", request_json("b"));
    // "*" inside a token is a literal character, so only this subject matches;
    // its format code "*" is unknown.
    publisher.publish(prefix + "*", request_json("c"));
    publisher.flush();
  }

  ASSERT_TRUE(testing::run_until(context_, [] { return LogCapture::instance().contains("Unknown format"); }));
  auto lines = nats_lines();
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(messages_of(lines));
  EXPECT_EQ(lines[2].message, fmt::format("NATS: Subscribed to {}*", prefix));
  EXPECT_EQ(lines[4].message, "Unknown format");
  EXPECT_FALSE(take_one().has_value());

  server.stop();
  ASSERT_TRUE(testing::run_until(context_, [&] { return outcome_.has_value(); }));
  EXPECT_TRUE(outcome_->has_value());
}

TEST_F(NatsAdapterTest, EndsWithSuccessAndAnErrorLineWhenTheClientGivesTheConnectionUp) {
  OwnNatsServer& server = own_server();
  std::string prefix = unique_prefix();
  launch(make_config(server.port(), prefix), client::ClientOptions{.allow_reconnect = false});
  ASSERT_TRUE(serving());
  {
    Publisher publisher(server.port());
    publisher.publish(prefix + "j", request_json("before"));
    publisher.flush();
  }
  ASSERT_TRUE(testing::run_until(context_, [&] { return take_one().has_value(); }));
  auto lines_before = messages_of(nats_lines());

  ::testing::internal::CaptureStderr();
  server.stop();
  bool ended = testing::run_until(context_, [&] { return outcome_.has_value(); });
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(outcome_->has_value()) << outcome_->error().message;
  auto lines = nats_lines();
  ASSERT_EQ(lines.size(), lines_before.size() + 1);
  EXPECT_EQ(lines.back().level, log::Level::Error);
  EXPECT_EQ(lines.back().message, "NATS: stopped for good; no more messages are read from " + prefix + "*");
  EXPECT_EQ(err, "");
}

TEST_F(NatsAdapterTest, KeepsReconnectingThroughAnOutageLongerThanTheClientsDefaultAttempts) {
  OwnNatsServer& server = own_server();
  std::string prefix = unique_prefix();
  // The client's default allows 60 attempts; at 20 ms apart they are spent
  // in about a second and a quarter, well within the outage below.
  launch(make_config(server.port(), prefix), client::ClientOptions{.reconnect_wait = std::chrono::milliseconds(20)});
  ASSERT_TRUE(serving());

  server.stop();
  testing::run_until(
      context_, [] { return false; }, std::chrono::milliseconds(3000));
  ASSERT_FALSE(outcome_.has_value()) << "the adapter ended during the outage";
  server.start();
  Publisher publisher(server.port());
  std::optional<LogRequest> got;
  for (int i = 0; i < 100 && !got; ++i) {
    publisher.publish(prefix + "j", request_json(fmt::format("after outage {}", i)));
    publisher.flush();
    testing::run_until(
        context_, [&] { return (got = take_one()).has_value(); }, std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(got.has_value()) << "nothing delivered after the server came back";
  EXPECT_FALSE(outcome_.has_value());
  for (const auto& line : nats_lines()) EXPECT_NE(line.level, log::Level::Error) << line.message;
}

TEST_F(NatsAdapterTest, KeepsServingAcrossAServerRestartWithTheClientsOwnReconnection) {
  OwnNatsServer& server = own_server();
  std::string prefix = unique_prefix();
  launch(make_config(server.port(), prefix));
  ASSERT_TRUE(serving());

  server.stop();
  server.start();
  // The client retries every two seconds by default; publish until the
  // renewed subscription delivers.
  Publisher publisher(server.port());
  std::optional<LogRequest> got;
  for (int i = 0; i < 100 && !got; ++i) {
    publisher.publish(prefix + "j", request_json(fmt::format("after restart {}", i)));
    publisher.flush();
    testing::run_until(
        context_, [&] { return (got = take_one()).has_value(); }, std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(got.has_value()) << "nothing delivered after the server came back";
  EXPECT_TRUE(got->msg.starts_with("after restart "));
  EXPECT_FALSE(outcome_.has_value());
  for (const auto& line : nats_lines()) EXPECT_NE(line.level, log::Level::Error) << line.message;
}

TEST_F(NatsAdapterTest, RefusedConnectionCompletesStartWithTheFixedText) {
  std::uint16_t port = testing::free_port();
  launch(make_config(port, unique_prefix()));
  ASSERT_TRUE(testing::run_until(context_, [&] { return outcome_.has_value(); }));
  ASSERT_FALSE(outcome_->has_value());
  EXPECT_EQ(outcome_->error().message, kRefused);
  EXPECT_EQ(messages_of(nats_lines()), std::vector<std::string>{fmt::format("NATS: connecting to 127.0.0.1:{}", port)});
}

TEST_F(NatsAdapterTest, OtherConnectFailureCompletesStartWithTheClientsText) {
  // Something that is not a NATS server answers on the port.
  testing::LoopbackListener listener = testing::listen_on_loopback();
  const std::uint16_t port = listener.port;
  std::thread peer([fd = listener.socket.get()] {
    const UniqueFd client(::accept(fd, nullptr, nullptr));
    if (!client) return;
    const char answer[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
    (void)::write(client.get(), answer, sizeof answer - 1);
    char sink[256];
    while (::read(client.get(), sink, sizeof sink) > 0) {
    }
  });

  launch(make_config(port, unique_prefix()));
  bool ended = testing::run_until(context_, [&] { return outcome_.has_value(); });
  ::shutdown(listener.socket.get(), SHUT_RDWR);
  peer.join();
  listener.socket.reset();
  ASSERT_TRUE(ended);
  ASSERT_FALSE(outcome_->has_value());
  const std::string& text = outcome_->error().message;
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text, kRefused);
  // The client's text, without the source location the client puts first.
  EXPECT_FALSE(text.starts_with("(")) << text;
  EXPECT_FALSE(LogCapture::instance().contains("NATS: connected"));
}

}  // namespace
}  // namespace varrow::ingest::nats
