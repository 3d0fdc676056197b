/*
 * Starts a real server on a local port and talks to it through sockets, checking routing,
 * connection reuse, size and time limits, and log lines. The handlers give answers that reveal
 * which route ran and what it received. The fixture starts a server for each test and empties the
 * log capture, which is shared by the whole process; tests that count lines empty it again just
 * before the request they look at. Some log lines can arrive after the client has its answer, so
 * such tests wait for them before counting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>

#include "http/server.hpp"
#include "support/http_client.hpp"
#include "support/http_expect.hpp"
#include "support/log_capture.hpp"

namespace net = boost::asio;
using LogLevel = varrow::log::Level;
using varrow::GenericError;
using varrow::Result;
namespace http = varrow::http;
using http::Method;
using http::Reply;
using http::Request;
using varrow::testing::CapturedRecord;
using varrow::testing::field;
using varrow::testing::HttpClient;
using varrow::testing::LogCapture;
using varrow::testing::ServerRunner;

namespace {

constexpr std::string_view kLayerTarget = "varrow::http_server";

// The name shows up in the answer of named, which proves that the state given to the server
// reaches a handler.
struct TestState {
  std::string name;
};

net::awaitable<Reply> named(Request& request, const TestState& state) {
  auto reply = Reply::with_status(200);
  // Uses the path alone, so "/a?x=1&y" and "/a" both give "state /a".
  reply.response.body = state.name + " " + std::string(request.path());
  co_return reply;
}

net::awaitable<Reply> catch_all(Request&, const TestState&) {
  auto reply = Reply::with_status(200);
  reply.response.body = "any";
  co_return reply;
}

// Answers with the size of the body it received, or 400 with the reason the
// body could not be read.
net::awaitable<Reply> body_size(Request& request, const TestState&) {
  if (request.body_error) {
    auto reply = Reply::error(400, *request.body_error);
    // The text given to Reply::error stays out of the body, as the empty body expected for
    // "/status?404&nope" shows, so it is copied there for the client to see.
    reply.response.body = *request.body_error;
    co_return reply;
  }
  auto reply = Reply::with_status(201);
  reply.response.body = std::to_string(request.body.size());
  co_return reply;
}

// "/status?NNN&reason": an error answer with that status and failure text.
net::awaitable<Reply> status_from_query(Request& request, const TestState&) {
  const std::string_view query = request.query();
  const auto amp = query.find('&');
  // For "404&nope" the ampersand is at 3, giving status 404 and the text "nope". The number must
  // come first, since stoul throws when there are no digits to read.
  co_return Reply::error(static_cast<unsigned>(std::stoul(std::string(query.substr(0, amp)))),
                         std::string(query.substr(amp + 1)));
}

net::awaitable<Reply> throwing(Request&, const TestState&) {
  throw std::runtime_error("handler broke");
  // Never reached, but the co_return makes this function a coroutine. Without it the exception
  // would leave the plain call itself and not come out of the awaited handler.
  co_return Reply::with_status(200);
}

// Tests compare the full list of X-Step values with a single "done", so a step that is skipped and
// one that runs twice both fail.
void mark(http::Response& response) { response.append_header("X-Step", "done"); }

http::Server<TestState> test_server() {
  http::Server<TestState> server(TestState{"state"});
  // The order of registration matters because the first match wins: "/shadowed" comes after "*" to
  // show that it is never chosen. The wildcard is for GET only, so an unknown path with another
  // method ends in 405. Body::Whole is set just for POST "/a", the route on which large bodies are
  // expected to arrive complete.
  server.response_step(mark)
      .route(Method::Get, "/a", named)
      .route(Method::Post, "/a", body_size, http::Body::Whole)
      .route(Method::Get, "/status", status_from_query)
      .route(Method::Get, "/throw", throwing)
      .route(Method::Get, "*", catch_all)
      .route(Method::Get, "/shadowed", named);
  return server;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Emptied before the start, so this server's own "Server listening on" line stays in the
    // capture along with what follows.
    LogCapture::instance().clear();
    port_ = runner_.start(test_server().routes());
  }

  static std::vector<CapturedRecord> layer_records() { return LogCapture::instance().of_target(kLayerTarget); }

  // Picks out the lines for broken connections by their exact message; a change to that wording in
  // the server would make the checks for an empty result pass without testing anything.
  static std::vector<CapturedRecord> connection_errors() {
    std::vector<CapturedRecord> out;
    for (auto& r : layer_records()) {
      if (r.message == "HTTP connection error") out.push_back(r);
    }
    return out;
  }

  ServerRunner runner_;
  std::uint16_t port_ = 0;
};

struct RouteCase {
  const char* method;
  const char* target;
  unsigned status;
  const char* body;
};

// Paths are compared exactly, so POST "/a/" does not reach "/a" and gets 405. An unknown path also
// gives 405 and not 404 when no route fits the method.
TEST_F(HttpServerTest, RoutesByMethodAndPathFirstMatchWinsElse405AndTheStepRunsOnEveryAnswer) {
  const RouteCase cases[] = {
      {"GET", "/a", 200, "state /a"},
      // The query string is not part of the path.
      {"GET", "/a?x=1&y", 200, "state /a"},
      {"POST", "/a", 201, "0"},
      // "*" matches every path.
      {"GET", "/b/c", 200, "any"},
      // Registered after "*": never reached.
      {"GET", "/shadowed", 200, "any"},
      {"PUT", "/a", 405, ""},
      {"DELETE", "/nowhere", 405, ""},
      {"POST", "/a/", 405, ""},
      {"GET", "/throw", 500, ""},
      {"GET", "/status?404&nope", 404, ""},
  };
  // One connection carries every row, so the keep_alive check also shows that a 405 or a throwing
  // handler does not cost the client its connection.
  HttpClient client(port_);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto response = client.request(c.method, c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.header_values("X-Step"), std::vector<std::string>{"done"});
    EXPECT_TRUE(response.keep_alive);
  }
}

TEST_F(HttpServerTest, HeadIsRoutedLikeGetAndAnsweredWithoutBody) {
  HttpClient client(port_);
  auto get = client.request("GET", "/a");
  auto head = client.request("HEAD", "/a");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // The length must be that of the body GET would send, here 8 for "state /a", although no body
  // follows.
  EXPECT_EQ(head.header_values("Content-Length"), std::vector<std::string>{std::to_string(get.body.size())});
  // The connection stays usable: no stray body bytes were sent.
  EXPECT_EQ(client.request("GET", "/a").body, "state /a");
  // No route names this path; HEAD gets there through the GET wildcard.
  EXPECT_EQ(client.request("HEAD", "/nothing-but-get-star").status, 200);
}

TEST_F(HttpServerTest, ClosesAfterAnswerWhenTheClientAsksOrSpeaksHttp10) {
  const char* requests[] = {
      "GET /a HTTP/1.0\r\n\r\n",
      "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
  };
  // read_until_closed returns once the server has closed, so reaching the checks already shows
  // that the connection was not kept open. HTTP/1.0 closes by default, and the second request asks
  // for it.
  for (const char* raw : requests) {
    SCOPED_TRACE(raw);
    HttpClient client(port_);
    client.send_raw(raw);
    auto answer = client.read_until_closed();
    EXPECT_TRUE(answer.starts_with("HTTP/1.")) << answer;
    EXPECT_TRUE(answer.ends_with("state /a")) << answer;
  }
  EXPECT_TRUE(connection_errors().empty());
}

TEST_F(HttpServerTest, MalformedHeadClosesOnlyThatConnectionWithOneErrorLine) {
  const char* heads[] = {
      "NOT A REQUEST\r\n\r\n",
      "GET /a HTTP/1.1\r\nno colon here\r\n\r\n",
      "POST /a HTTP/1.1\r\nContent-Length: many\r\n\r\n",
  };
  // Opened before the bad heads are sent and used again after each one, so harm done to other
  // connections would show.
  HttpClient bystander(port_);
  ASSERT_EQ(bystander.request("GET", "/a").status, 200);
  for (const char* head : heads) {
    SCOPED_TRACE(head);
    // Emptied for each head, so that the count of exactly one below belongs to this connection.
    LogCapture::instance().clear();
    HttpClient client(port_);
    client.send_raw(head);
    EXPECT_EQ(client.read_until_closed(), "");  // closed without an answer
    ASSERT_TRUE(varrow::testing::wait_until([&] { return !connection_errors().empty(); }));
    auto errors = connection_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, LogLevel::Error);
    // "<absent>" is what field gives for a missing field, so this asks for the error field to be
    // present without fixing its text.
    EXPECT_NE(field(errors[0], "error"), "<absent>");
    EXPECT_EQ(bystander.request("GET", "/a").body, "state /a");
  }
}

TEST_F(HttpServerTest, BodyCutShortReachesTheHandlerThenTheConnectionCloses) {
  HttpClient client(port_);
  client.send_raw("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
  // Closes the sending side only: the server sees the end after 10 of the 100 announced bytes,
  // while the client can still receive the answer.
  client.shutdown_send();
  auto answer = client.read_until_closed();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  // The reason reaches the client by way of request.body_error, which body_size copies into its
  // 400 answer. The server must therefore run the handler even though the body is incomplete.
  EXPECT_TRUE(answer.ends_with("partial message")) << answer;
  ASSERT_TRUE(varrow::testing::wait_until([&] { return connection_errors().size() == 1; }));
}

TEST_F(HttpServerTest, PeerLeavingBetweenRequestsIsNoError) {
  HttpClient client(port_);
  ASSERT_EQ(client.request("GET", "/a").status, 200);
  // The same half-close as for a body cut short, but with no request under way, so it counts as a
  // normal end and leaves no error line.
  client.shutdown_send();
  EXPECT_EQ(client.read_until_closed(), "");
  EXPECT_TRUE(connection_errors().empty());
}

TEST_F(HttpServerTest, ReadsBodiesBeyondOneMebibyteAndHonoursExpectContinue) {
  // 3 * 1024 * 1024 + 7 is 3145735 bytes; the odd 7 keeps the size off a round block boundary, and
  // the handler must report that exact number.
  const std::string big(3 * 1024 * 1024 + 7, 'x');
  HttpClient client(port_);
  auto response = client.request("POST", "/a", big);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, std::to_string(big.size()));

  // The body is held back until the interim 100 arrives. A server that waited for the body first
  // would leave both sides waiting for each other.
  client.send_raw("POST /a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(client.read_response().status, 100);
  client.send_raw("12345");
  auto final_answer = client.read_response();
  EXPECT_EQ(final_answer.status, 201);
  EXPECT_EQ(final_answer.body, "5");
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrderAndNoAnswerWaitsForARequestNotYetWhole) {
  HttpClient client(port_);
  client.send_raw(
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "PUT /a HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  auto get = client.read_response();
  auto post = client.read_response();
  auto put = client.read_response();
  // A HEAD answer announces a length but has no body. The reader must be told, or it would take
  // the start of the next pipelined answer for the body.
  auto head = client.read_response(/*head=*/true);
  auto other = client.read_response();
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "state /a");
  EXPECT_EQ(post.status, 201);
  EXPECT_EQ(post.body, "3");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(other.body, "any");
  for (const auto* answer : {&get, &post, &put, &head, &other}) {
    EXPECT_EQ(answer->header_values("X-Step"), std::vector<std::string>{"done"});
  }

  // The next request's head, or its body, has only begun: the answer before
  // it goes out now, since the client may wait for it before sending more.
  client.send_raw("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHo");
  // The second request stops inside the header name, at "Ho", so this read succeeds only if the
  // finished answer is not held back for it.
  EXPECT_EQ(client.read_response().body, "state /a");
  // "st: x" completes the cut Host header, then a POST begins with 2 of its 4 body bytes. The
  // answer to "/b" has to come before the remaining two are sent.
  client.send_raw("st: x\r\n\r\nPOST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
  EXPECT_EQ(client.read_response().body, "any");
  client.send_raw("cd");
  EXPECT_EQ(client.read_response().body, "4");

  // A pipelined request that closes the connection sends what is held first.
  client.send_raw(
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.read_response().body, "state /a");
  auto last = client.read_response();
  EXPECT_EQ(last.body, "any");
  // The first answer must be sent before the closing one, and the connection ends only after both.
  EXPECT_FALSE(last.keep_alive);
  EXPECT_EQ(client.read_until_closed(), "");
}

struct LogCase {
  const char* method;
  const char* target;
  LogLevel level;
  const char* message;
  const char* status;
  // An empty string differs from nullptr: the 405 row expects the field to be there with no text,
  // the 200 row expects no such field.
  const char* failure;  // nullptr: no failure field expected
};

TEST_F(HttpServerTest, LogsEveryRequestAndItsAnswerByStatusClass) {
  const LogCase cases[] = {
      {"GET", "/a", LogLevel::Info, "--> Response sent", "200 OK", nullptr},
      {"PUT", "/a", LogLevel::Warn, "Client error --> Response sent", "405 Method Not Allowed", ""},
      {"GET", "/status?404&nope", LogLevel::Warn, "Client error --> Response sent", "404 Not Found", "nope"},
      {"GET", "/status?503&db-down", LogLevel::Error, "Internal error --> Response sent", "503 Service Unavailable",
       "db-down"},
      {"GET", "/throw", LogLevel::Error, "Internal error --> Response sent", "500 Internal Server Error",
       "handler broke"},
  };
  HttpClient client(port_);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    LogCapture::instance().clear();
    client.request(c.method, c.target);
    // Waits for at least two lines, then the check below asks for exactly two, so an extra line
    // already captured fails as well. Their order is fixed: request first, answer second.
    ASSERT_TRUE(varrow::testing::wait_until([] { return layer_records().size() >= 2; }));
    auto records = layer_records();
    ASSERT_EQ(records.size(), 2u);
    // Without a '?' find gives npos, and substr then keeps the whole target.
    const std::string path = std::string(c.target).substr(0, std::string(c.target).find('?'));

    EXPECT_EQ(records[0].level, LogLevel::Info);
    EXPECT_EQ(records[0].message, "<-- Request received");
    EXPECT_EQ(field(records[0], "method"), c.method);
    EXPECT_EQ(field(records[0], "path"), path);

    EXPECT_EQ(records[1].level, c.level);
    EXPECT_EQ(records[1].message, c.message);
    EXPECT_EQ(field(records[1], "method"), c.method);
    EXPECT_EQ(field(records[1], "path"), path);
    EXPECT_EQ(field(records[1], "status"), c.status);
    // The duration changes from run to run, so only its unit is checked.
    EXPECT_TRUE(field(records[1], "elapsed").ends_with("ms"));
    EXPECT_EQ(field(records[1], "error"), c.failure ? c.failure : "<absent>");
  }
}

TEST_F(HttpServerTest, ConcurrentConnectionsAreServedIndependently) {
  constexpr int kClients = 8;
  constexpr int kRequests = 25;
  auto answered = varrow::testing::run_clients(port_, kClients, kRequests, [](HttpClient& client, int i, int r) {
    // Body sizes differ between requests: client 3 with request 7 sends 307 bytes, and since r
    // stays below 100 no two pairs share a size. An answer that went to the wrong connection would
    // show the wrong number.
    auto response = client.request("POST", "/a", std::string(static_cast<std::size_t>(i * 100 + r), 'b'));
    return response.status == 201 && response.body == std::to_string(i * 100 + r);
  });
  // One entry per client, holding how many of its answers were right, so all 8 must read 25.
  EXPECT_EQ(answered, std::vector<int>(kClients, kRequests));
}

// Short time limits, so that the tests wait for them in moments.
class HttpServerLimitsTest : public HttpServerTest {
 protected:
  // Does not call the base SetUp, which would start the server without these limits. The idle time
  // is twice the head time, leaving room for a pause that is too long for a head but short enough
  // for an idle connection.
  void SetUp() override {
    LogCapture::instance().clear();
    http::Limits limits;
    limits.head_time = std::chrono::milliseconds(400);
    limits.idle_time = std::chrono::milliseconds(800);
    port_ = runner_.start(test_server().routes(), limits);
  }

  // No line above Debug came from the server layer but those of serving.
  static bool only_serving_lines() {
    for (const auto& r : layer_records()) {
      // Warning and error answers have other messages and are not let through, so a test using
      // this check must draw only successful answers.
      if (r.level == LogLevel::Debug || r.message == "<-- Request received" || r.message == "--> Response sent" ||
          r.message.starts_with("Server listening on ")) {
        continue;
      }
      ADD_FAILURE() << r.message;
      return false;
    }
    return true;
  }
};

TEST_F(HttpServerLimitsTest, ConnectionsThatSendNothingOrTooSlowlyAreClosedQuietly) {
  // Connected, silent.
  HttpClient silent(port_);
  // Returns an empty string only when the server closes without sending anything, so no error
  // answer is given either.
  EXPECT_EQ(silent.read_until_closed(), "");

  // A head trickling in a byte at a time, more slowly than the head time.
  HttpClient trickle(port_);
  const std::string head = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string sent_all;
  bool closed = false;
  for (char c : head) {
    // Once the server has closed, a later send may fail, and that counts as the expected end. The
    // head has 28 bytes, so with 60 ms after each it would take about 1680 ms against a limit of
    // 400.
    try {
      trickle.send_raw(std::string(1, c));
    } catch (const std::exception&) {
      closed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  // If no send failed, the close must still be seen here, again with no answer before it.
  if (!closed) EXPECT_EQ(trickle.read_until_closed(), "");

  // Kept alive after an answer, then idle past the idle time.
  HttpClient idle(port_);
  ASSERT_EQ(idle.request("GET", "/a").status, 200);
  EXPECT_EQ(idle.read_until_closed(), "");

  EXPECT_TRUE(only_serving_lines());
}

TEST_F(HttpServerLimitsTest, AKeptAliveConnectionHasTheIdleTimeAndEachHeadItsOwnTime) {
  HttpClient client(port_);
  ASSERT_EQ(client.request("GET", "/a").status, 200);
  // Longer than a head may take, shorter than the idle time: the next
  // request's time starts with its first byte.
  std::this_thread::sleep_for(std::chrono::milliseconds(550));
  EXPECT_EQ(client.request("GET", "/a").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(550));
  client.send_raw("GET /a HTTP/1.1\r\n");
  // By the end of this pause 800 ms have passed since the last answer, which is the full idle time
  // and twice the head time. The request is still served because its head began only 250 ms ago.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  client.send_raw("Host: x\r\n\r\n");
  EXPECT_EQ(client.read_response().status, 200);
}

TEST_F(HttpServerTest, ABodyOnARouteThatTakesNoneIsReadUpTo64KiBAndPastThatLeftUnreadAndTheConnectionClosed) {
  // Exactly 65536 bytes, the largest body that is still read here; the cases below use one byte
  // more.
  const std::string small(64 * 1024, 's');
  HttpClient client(port_);
  auto kept = client.request("GET", "/a", small);
  EXPECT_EQ(kept.status, 200);
  EXPECT_TRUE(kept.keep_alive);
  EXPECT_EQ(client.request("PUT", "/a", small).status, 405);  // unrouted: read as small too

  struct Case {
    const char* what;
    std::string raw;
    const char* status_line;
  };
  const std::string large(64 * 1024 + 1, 'l');
  // The chunk size is hexadecimal: 10001 is 65537, the length of large. It must be changed
  // together with that length. The zero chunk then ends the body.
  const std::string chunked_large = "10001\r\n" + large + "\r\n0\r\n\r\n";
  // The second case announces 104857600 bytes but sends 65537, so an answer can come only if the
  // server does not wait for the rest. The chunked case has no announced length, so the limit must
  // be noticed while reading.
  const Case cases[] = {
      {"length given",
       "GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n" + large,
       "HTTP/1.1 200"},
      {"length given, unrouted", "PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n" + large,
       "HTTP/1.1 405"},
      {"chunked", "OPTIONS /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_large,
       "HTTP/1.1 405"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpClient sender(port_);
    sender.send_raw(c.raw);
    auto answer = sender.read_until_closed();
    EXPECT_TRUE(answer.starts_with(c.status_line)) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer.substr(0, 200);
  }
  // A route that takes its payload in the body still reads it whole.
  const std::string big(3 * 1024 * 1024, 'b');
  // Uses the first client again, whose connection has stayed open through both small bodies, the
  // 405 included.
  auto whole = client.request("POST", "/a", big);
  EXPECT_EQ(whole.status, 201);
  EXPECT_EQ(whole.body, std::to_string(big.size()));
  EXPECT_TRUE(connection_errors().empty());
}

TEST_F(HttpServerTest, HeadsUpTo64KiBAreReadAndLargerOnesAnswered431) {
  HttpClient client(port_);
  // Each step of the loops adds 11 bytes, so the target ends at most 10 bytes past its goal: just
  // over 40 KiB for the accepted request, then just over 70 KiB for the refused one.
  std::string target = "/a?";
  while (target.size() < 40 * 1024) target += "apps[]=web&";
  auto long_query = client.request("GET", target);
  EXPECT_EQ(long_query.status, 200);
  EXPECT_EQ(long_query.body, "state /a");
  EXPECT_TRUE(long_query.keep_alive);

  HttpClient too_long(port_);
  while (target.size() < 70 * 1024) target += "apps[]=web&";
  too_long.send_raw("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  auto answer = too_long.read_response();
  EXPECT_EQ(answer.status, 431);
  EXPECT_EQ(answer.body, "");
  EXPECT_FALSE(answer.keep_alive);
  // No handler runs for a head that is refused, yet the response step still applies to its answer.
  EXPECT_EQ(answer.header_values("X-Step"), std::vector<std::string>{"done"});
  EXPECT_EQ(too_long.read_until_closed(), "");

  HttpClient many_fields(port_);
  std::string head = "GET /a HTTP/1.1\r\nHost: x\r\n";
  // Here many fields of moderate size pass the limit together, in place of one long target, so the
  // limit must hold for the head as a whole.
  for (int i = 0; head.size() < 70 * 1024; ++i)
    head += "X-Field-" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
  many_fields.send_raw(head + "\r\n");
  EXPECT_EQ(many_fields.read_response().status, 431);
  // A head that is too large gets a proper answer and is not logged as a connection error, unlike
  // a malformed one.
  EXPECT_TRUE(connection_errors().empty());
}

TEST(HttpServerListen, AnnouncesTheBoundAddressAndReportsBindFailuresWithTheSystemText) {
  LogCapture::instance().clear();
  ServerRunner runner;
  // Port 0 lets the system choose a free port, so the address reported and logged must hold the
  // chosen number and not the 0 asked for.
  auto first = runner.listen("127.0.0.1:0");
  ASSERT_TRUE(first);
  EXPECT_NE(first->port(), 0);
  EXPECT_EQ(first->address(), "127.0.0.1:" + std::to_string(first->port()));
  EXPECT_TRUE(LogCapture::instance().contains("Server listening on 127.0.0.1:" + std::to_string(first->port())));

  const std::string taken = "127.0.0.1:" + std::to_string(first->port());
  auto second = runner.listen(taken);
  ASSERT_FALSE(second);
  // The expected text is taken from the same error code and not written out, because the wording
  // differs between systems.
  EXPECT_EQ(second.error().message, boost::system::error_code(net::error::address_in_use).message());

  // An address without a port is refused and not completed with a default.
  auto no_port = runner.listen("localhost");
  EXPECT_FALSE(no_port);
}

}  // namespace
