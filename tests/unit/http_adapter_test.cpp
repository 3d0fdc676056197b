/*
 * Drives the HTTP log server through a client and checks both ends: the answer that comes back and
 * the LogRequests that come out of the channel. The fixture gives each test its own channel and a
 * server on the port the runner reports; the server is built on the sender, and the test reads
 * from the receiver. The last test does without the fixture and awaits HttpAdapter::start itself,
 * to see a failed bind and the announcement in the log. The captured log is one shared instance,
 * so it is cleared before the output that a test looks for.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "interface/http/adapter.hpp"
#include "interface/http/routes.hpp"
#include "support/http_client.hpp"
#include "support/http_expect.hpp"
#include "support/log_capture.hpp"

namespace net = boost::asio;
using varrow::GenericError;
using varrow::LogRequest;
using varrow::make_channel;
using varrow::Receiver;
using varrow::Result;
using varrow::Sender;
using varrow::interface::http::HttpAdapter;
using varrow::interface::http::make_server;
using varrow::testing::HttpClient;
using varrow::testing::expect_cors;
using varrow::testing::LogCapture;
using varrow::testing::ServerRunner;

namespace {

// The message is pasted into the JSON as it stands, so a caller must escape quotes and backslashes
// itself. The +01:00 offset is there to be found again as 3600 seconds.
std::string body_for(std::string_view msg) {
  return fmt::format(R"({{"lvl":1,"log_t":"2023-05-06T07:08:09+01:00","app":"web","meta":{{"k":"v"}},"msg":"{}"}})",
                     msg);
}

// Takes what is queued now and does not wait for more. The tests call it once the answer has
// arrived, so they hold only if the server queues a request before it answers. It also empties the
// channel, so the next count starts from zero.
std::vector<LogRequest> drain(Receiver<LogRequest>& receiver) {
  std::vector<LogRequest> out;
  while (auto request = receiver.try_receive()) out.push_back(std::move(*request));
  return out;
}

class HttpAdapterTest : public ::testing::Test {
 protected:
  HttpAdapterTest() : channel_(make_channel<LogRequest>()) {}

  void SetUp() override {
    LogCapture::instance().clear();
    port_ = runner_.start(make_server(channel_.first).routes());
  }

  // Declared before the runner and therefore destroyed after it: the channel's halves are still
  // there while the runner is torn down.
  std::pair<Sender<LogRequest>, Receiver<LogRequest>> channel_;
  ServerRunner runner_;
  std::uint16_t port_ = 0;
};

struct RouteCase {
  const char* method;
  const char* target;
  std::string body;
  varrow::testing::HeaderList headers;
  unsigned status;
  // How many requests this one call must put into the channel; what is refused, or answered
  // without being read as a log request, must leave it empty.
  std::size_t reaching_channel;
};

TEST_F(HttpAdapterTest, RoutingTable) {
  const std::string valid = body_for("hello");
  const RouteCase cases[] = {
      {"POST", "/log", valid, {}, 201, 1},
      {"POST", "/log?source=x", valid, {}, 201, 1},
      {"POST", "/log", valid, {{"Content-Type", "text/plain"}}, 201, 1},
      {"POST", "/log", "{\"msg\":", {}, 400, 0},
      {"POST", "/log", "", {}, 400, 0},
      {"OPTIONS", "/", "", {}, 200, 0},
      {"OPTIONS", "/log", valid, {}, 200, 0},
      {"OPTIONS", "/a/b", "", {}, 200, 0},
      {"GET", "/log", "", {}, 405, 0},
      {"PUT", "/log", valid, {}, 405, 0},
      {"HEAD", "/log", "", {}, 405, 0},
      {"POST", "/logs", valid, {}, 405, 0},
      {"POST", "/log/", valid, {}, 405, 0},
      {"GET", "/", "", {}, 405, 0},
  };
  HttpClient client(port_);
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} [{}]", c.method, c.target, c.body));
    auto response = client.request(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(response.status, c.status);
    // Only a 400 carries a text, which BadBodiesAnswer400WithTheReadersTextAndPosition checks; the
    // other answers in the table must have an empty body.
    if (c.status != 400) EXPECT_EQ(response.body, "");
    expect_cors(response);
    EXPECT_EQ(drain(channel_.second).size(), c.reaching_channel);
  }
}

TEST_F(HttpAdapterTest, AcceptedRequestReachesTheChannelIntact) {
  HttpClient client(port_);
  // Two levels of escaping: the C++ literal yields disk \"sda\" full, which is valid inside the
  // JSON string and must arrive in the channel with plain quotes.
  ASSERT_EQ(client.request("POST", "/log", body_for("disk \\\"sda\\\" full")).status, 201);
  auto received = drain(channel_.second);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].lvl, varrow::Level::Info);
  EXPECT_EQ(received[0].app, "web");
  EXPECT_EQ(received[0].msg, "disk \"sda\" full");
  EXPECT_EQ(received[0].meta, nlohmann::json({{"k", "v"}}));
  // The sender's offset has to survive; a time turned into UTC on the way would show 0 here.
  EXPECT_EQ(received[0].log_t.offset_seconds(), 3600);
}

TEST_F(HttpAdapterTest, BadBodiesAnswer400WithTheReadersTextAndPosition) {
  const std::string bodies[] = {
      R"({"log_t":"2023-05-06T07:08:09Z","app":"web"})",  // no msg
      "{\"log_t\": [1,",                                   // malformed
      "",                                                  // empty
      "\n\n  42",                                          // wrong type, line 3
      R"({"log_t":"2023-05-06T07:08:09Z","app":"web","msg":"x","lvl":9})",
  };
  HttpClient client(port_);
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    // The reader is run directly on the same text, so the test follows its wording and checks only
    // that the adapter passes the error on unchanged.
    auto expected = LogRequest::from_json(body);
    ASSERT_FALSE(expected);
    auto response = client.request("POST", "/log", body);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, expected.error().display());
    EXPECT_NE(response.body.find(fmt::format(" at line {} column ", expected.error().line)), std::string::npos);
    expect_cors(response);
  }
  // One text is also spelled out, because the loop compares the reader with itself and would not
  // notice a change in its wording.
  auto missing = client.request("POST", "/log", bodies[0]);
  EXPECT_TRUE(missing.body.starts_with("missing field `msg` at line 1 column ")) << missing.body;
  EXPECT_TRUE(drain(channel_.second).empty());
}

TEST_F(HttpAdapterTest, BodyCutShortAnswers400WithTheFailureText) {
  HttpClient client(port_);
  const std::string body = body_for("cut");
  // The header promises ten bytes more than are sent. Closing the sending side afterwards tells
  // the server that they will not come; without that it would go on waiting for them.
  client.send_raw(fmt::format("POST /log HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", body.size() + 10,
                              body));
  client.shutdown_send();
  auto answer = client.read_until_closed();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  // The blank line before the text shows that the failure text is the whole body of the answer.
  EXPECT_TRUE(answer.ends_with("\r\n\r\npartial message")) << answer;
  EXPECT_TRUE(drain(channel_.second).empty());
}

TEST_F(HttpAdapterTest, ClosedChannelStillAnswers201) {
  { auto gone = std::move(channel_.second); }
  // The receiver was moved into a block that has already ended, so nobody can take the request any
  // more. The client is not told: 201 says that the request was read, not that it was stored.
  HttpClient client(port_);
  EXPECT_EQ(client.request("POST", "/log", body_for("lost")).status, 201);
}

TEST_F(HttpAdapterTest, ConcurrentClientsAllReachTheChannel) {
  constexpr int kClients = 6;
  constexpr int kRequests = 30;
  auto created = varrow::testing::run_clients(port_, kClients, kRequests, [](HttpClient& client, int i, int r) {
    return client.request("POST", "/log", body_for(fmt::format("{}-{}", i, r))).status == 201;
  });
  // The parentheses matter: this is six entries of 30, one per client, while braces would make the
  // two entries 6 and 30.
  EXPECT_EQ(created, std::vector<int>(kClients, kRequests));
  std::set<std::string> messages;
  for (auto& request : drain(channel_.second)) messages.insert(request.msg);
  // Each message is "client-request", such as "5-29", and no two are alike, so a set of 180 means
  // that none was lost.
  EXPECT_EQ(messages.size(), static_cast<std::size_t>(kClients * kRequests));
}

// The parameters are taken by value because the coroutine runs on after the co_spawn call that
// passed them. The adapter is a local of the coroutine, so it lives in its frame for as long as
// start is awaited.
net::awaitable<std::shared_ptr<Result<void, GenericError>>> run_adapter(std::uint16_t port,
                                                                        Sender<LogRequest> sender) {
  HttpAdapter adapter({"127.0.0.1", port});
  auto outcome = co_await adapter.start(std::move(sender));
  co_return std::make_shared<Result<void, GenericError>>(std::move(outcome));
}

TEST(HttpAdapterStart, ServesTheConfiguredAddressOrFailsWithTheSystemText) {
  LogCapture::instance().clear();
  ServerRunner runner;
  auto [sender, receiver] = make_channel<LogRequest>();

  // Port taken: start completes with the bind failure, other servers keep going.
  auto taken = runner.listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  // The listener in taken holds the port the system picked for port 0, and it must stay alive
  // until the second bind has been tried.
  auto failed = net::co_spawn(runner.runtime().executor(), run_adapter(taken->port(), sender), net::use_future);
  // A start that wrongly succeeded would go on serving, and get() would then block for good; the
  // limit turns that into a failed test.
  ASSERT_EQ(failed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto outcome = failed.get();
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().message, boost::system::error_code(net::error::address_in_use).message());

  // A free port: the adapter announces it and takes log requests there.
  std::uint16_t free_port = 0;
  {
    // Binding to port 0 finds a port that is free; the probe is dropped at the end of the block so
    // that the adapter can bind the same number.
    auto probe = runner.listen("127.0.0.1:0");
    ASSERT_TRUE(probe);
    free_port = probe->port();
  }
  LogCapture::instance().clear();  // the probe announced the same address
  auto running = net::co_spawn(runner.runtime().executor(), run_adapter(free_port, sender), net::use_future);
  const std::string announced = fmt::format("Server listening on 127.0.0.1:{}", free_port);
  // start does not return while it serves, so the line in the log is the sign that clients may
  // connect.
  ASSERT_TRUE(varrow::testing::wait_until([&] { return LogCapture::instance().contains(announced); }));
  HttpClient client(free_port);
  EXPECT_EQ(client.request("POST", "/log", body_for("via start")).status, 201);
  auto received = drain(receiver);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].msg, "via start");
  // A wait of zero only looks at the state: start must still be running after a request has been
  // served, and a finished future would mean that the server had stopped.
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
}

}  // namespace
