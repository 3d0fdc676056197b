/*
 * Checks the log-taking HTTP routes from both ends: what a client reads back over TCP, and which
 * requests come out of the queue behind them. A RequestQueue hands its sender to a server run by
 * ServerRunner, an HttpClient posts to the port, and the test then empties the queue itself or
 * lets a coroutine settle it. Which of the two fits depends on the acknowledgement mode: by
 * default the answer comes once a request is queued, while in Stored mode it waits for a receipt.
 * Taken batches must be handed back through finished(), or their room in the backlog stays used.
 * The log capture is one shared instance, so tests that read it clear it first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "ingest/http/adapter.hpp"
#include "ingest/http/routes.hpp"
#include "support/compress.hpp"
#include "support/http_client.hpp"
#include "support/http_expect.hpp"
#include "support/log_capture.hpp"
#include "support/records.hpp"

namespace net = boost::asio;
using varrow::GenericError;
using varrow::LogRequest;
using varrow::Result;
using varrow::ingest::RequestQueue;
using varrow::ingest::RequestSender;
using varrow::ingest::http::HttpAdapter;
using varrow::ingest::http::make_server;
using varrow::testing::expect_cors;
using varrow::testing::HttpClient;
using varrow::testing::LogCapture;
using varrow::testing::ServerRunner;

namespace {

// Pastes msg into the JSON as it stands, without escaping, so quotes or backslashes must arrive
// already escaped for JSON. The doubled braces are fmt's way of writing literal ones.
std::string body_for(std::string_view msg) {
  return fmt::format(R"({{"lvl":1,"log_t":"2023-05-06T07:08:09+01:00","app":"web","meta":{{"k":"v"}},"msg":"{}"}})",
                     msg);
}

using varrow::testing::kAll;

// Takes what is waiting at this moment and returns the requests in queue order. No receipt is
// settled here, so it suits servers that answer on acceptance; a Stored client would go on
// waiting.
std::vector<LogRequest> drain(RequestQueue& queue) {
  std::vector<LogRequest> out;
  auto batch = queue.try_receive_batch(kAll, kAll);
  for (auto& submission : batch) out.push_back(std::move(submission.request));
  // The requests were moved out, but the submissions themselves are still in the batch, and
  // handing it back is what frees their share of the backlog.
  queue.finished(batch);
  return out;
}

// gtest builds a new fixture for each test, so every test gets its own empty queue and its own
// server, and a count taken from the queue can't include another test's requests.
class HttpAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::instance().clear();
    port_ = runner_.start(make_server(queue_.sender()).routes());
  }

  // Declared before the runner and therefore destroyed after it: the server's routes hold a sender
  // obtained from this queue.
  RequestQueue queue_{kAll};
  ServerRunner runner_;
  std::uint16_t port_ = 0;
};

struct IngestRouteCase {
  const char* method;
  const char* target;
  std::string body;
  varrow::testing::HeaderList headers;
  unsigned status;
  // How many requests the queue must hold after this one exchange, so that a refusal that still
  // queued something would be noticed.
  std::size_t reaching_channel;
};

// Pins the choices that are easy to change by accident: the query string plays no part in
// matching, a trailing slash makes another path, an unknown path answers 405 rather than 404, and
// OPTIONS answers 200 on any of the paths tried, even with a body.
TEST_F(HttpAdapterTest, RoutingTable) {
  const std::string valid = body_for("hello");
  const IngestRouteCase cases[] = {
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
    // Only a 400 carries text, the reader's reason; the other answers must be empty.
    if (c.status != 400) EXPECT_EQ(response.body, "");
    expect_cors(response);
    // Emptying the queue inside the loop makes the count belong to this row alone.
    EXPECT_EQ(drain(queue_).size(), c.reaching_channel);
  }
}

TEST_F(HttpAdapterTest, AcceptedRequestReachesTheChannelIntact) {
  HttpClient client(port_);
  // Two layers of escaping: the C++ literal puts \"sda\" with its backslashes into the JSON, and
  // the reader turns that into plain quotes, as the check on msg below expects.
  ASSERT_EQ(client.request("POST", "/log", body_for("disk \\\"sda\\\" full")).status, 201);
  auto received = drain(queue_);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].lvl, varrow::Level::Info);
  EXPECT_EQ(received[0].app, "web");
  EXPECT_EQ(received[0].msg, "disk \"sda\" full");
  EXPECT_EQ(received[0].meta, nlohmann::json({{"k", "v"}}));
  // The body's +01:00 must survive as 3600 seconds instead of being folded into UTC.
  EXPECT_EQ(received[0].log_t.offset_seconds(), 3600);
}

TEST_F(HttpAdapterTest, BadBodiesAnswer400WithTheReadersTextAndPosition) {
  const std::string bodies[] = {
      R"({"log_t":"2023-05-06T07:08:09Z","app":"web"})",  // no msg
      "{\"log_t\": [1,",                                  // malformed
      "",                                                 // empty
      "\n\n  42",                                         // wrong type, line 3
      R"({"log_t":"2023-05-06T07:08:09Z","app":"web","msg":"x","lvl":9})",
  };
  HttpClient client(port_);
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    // The expected text comes from running the same reader directly, so the loop proves that the
    // route passes the message on unchanged, not what the message says.
    auto expected = LogRequest::from_json(body);
    ASSERT_FALSE(expected);
    auto response = client.request("POST", "/log", body);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, expected.error().display());
    EXPECT_NE(response.body.find(fmt::format(" at line {} column ", expected.error().line)), std::string::npos);
    expect_cors(response);
  }
  // One literal check beside the computed ones: if the reader's own wording changed, the loop
  // above would follow it silently and only this would fail.
  auto missing = client.request("POST", "/log", bodies[0]);
  EXPECT_TRUE(missing.body.starts_with("missing field `msg` at line 1 column ")) << missing.body;
  EXPECT_TRUE(drain(queue_).empty());
}

// A client that stops in the middle of a body must still get an answer it can read, and the part
// that arrived must not be queued, although here it is a complete JSON object.
TEST_F(HttpAdapterTest, BodyCutShortAnswers400WithTheFailureText) {
  HttpClient client(port_);
  const std::string body = body_for("cut");
  // Written by hand so that Content-Length can promise 10 bytes more than are sent.
  client.send_raw(fmt::format("POST /log HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", body.size() + 10, body));
  // Closing only the sending side ends the server's wait for the missing bytes and leaves the
  // other direction open for the answer.
  client.shutdown_send();
  auto answer = client.read_until_closed();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  // The blank line that ends the headers is part of the match, so the body must be exactly this
  // text.
  EXPECT_TRUE(answer.ends_with("\r\n\r\npartial message")) << answer;
  EXPECT_TRUE(drain(queue_).empty());
}

// The answer shared by a full backlog and a closed queue: a client can't tell them apart and is
// told in both cases to retry after a second. Comparing the whole vector also demands that
// Retry-After appears exactly once.
void expect_come_back_later(const varrow::testing::HttpResponse& response) {
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(response.header_values("Retry-After"), std::vector<std::string>{"1"});
  expect_cors(response);
}

TEST(HttpAdapterBackPressure, FullBacklogAndStoppingAnswer503AndQueueNothing) {
  LogCapture::instance().clear();
  // A bound smaller than any request: one is let in while nothing else
  // waits, a second is refused.
  RequestQueue queue(1);
  ServerRunner runner;
  HttpClient client(runner.start(make_server(queue.sender()).routes()));

  EXPECT_EQ(client.request("POST", "/log", body_for("first")).status, 201);
  expect_come_back_later(client.request("POST", "/log", body_for("second")));
  EXPECT_TRUE(queue.backlog().full());
  EXPECT_TRUE(LogCapture::instance().contains("Request backlog full"));
  // A bad body is still told why, whatever the backlog.
  EXPECT_EQ(client.request("POST", "/log", "{").status, 400);

  // Once stored, the backlog has room again.
  EXPECT_EQ(drain(queue).size(), 1u);
  // Room returns through finished() inside drain; taking the request out is not the whole of it.
  EXPECT_FALSE(queue.backlog().full());
  EXPECT_EQ(client.request("POST", "/log", body_for("third")).status, 201);
  EXPECT_EQ(drain(queue).size(), 1u);

  // The backlog was just emptied, so the refusal that follows can only come from the closed queue.
  queue.close();
  expect_come_back_later(client.request("POST", "/log", body_for("too late")));
  EXPECT_TRUE(drain(queue).empty());
}

// Stands in for the pipeline: settles every receipt, failing messages that
// start with "bad".
net::awaitable<void> settle_all(RequestQueue& queue, std::vector<std::string>& settled) {
  // Has no exit of its own: it suspends in receive_batch whenever nothing waits, and serves as
  // many requests as the test sends.
  for (;;) {
    auto batch = co_await queue.receive_batch(kAll, kAll);
    for (auto& submission : batch) {
      // Recorded before the receipt goes out. A Stored answer waits for that receipt, so a test
      // that has its answer finds the message already in settled.
      settled.push_back(submission.request.msg);
      varrow::ingest::StoreOutcome outcome;
      if (submission.request.msg.starts_with("bad")) outcome.failure = "ERROR: invalid byte sequence";
      // An outcome whose failure was left unset reports the row as stored. The check is needed
      // because a submission may carry no receipt.
      if (submission.receipt) submission.receipt->send(std::move(outcome));
    }
    queue.finished(batch);
  }
}

// In Stored mode the status tells what became of the row: 201 once stored, 500 with the store's
// own text when it was refused.
TEST(HttpAdapterAckStored, AnswersOnlyOnceTheRowIsStoredOrRefused) {
  LogCapture::instance().clear();
  RequestQueue queue(kAll);
  ServerRunner runner;
  HttpClient client(runner.start(make_server(queue.sender(), varrow::config::AckMode::Stored).routes()));

  // Nothing settles the request yet: no answer may come.
  auto pending = std::async(std::launch::async, [&] { return client.request("POST", "/log", body_for("kept")); });
  // The request runs on its own thread because it blocks; still having no result after 300 ms
  // shows that the answer is being held back.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

  std::vector<std::string> settled;
  // Runs on the server's executor, which leaves this thread free to block in get() until the
  // receipt has produced the answer.
  net::co_spawn(runner.runtime().executor(), settle_all(queue, settled), net::detached);
  auto stored = pending.get();
  EXPECT_EQ(stored.status, 201);
  EXPECT_EQ(settled, std::vector<std::string>{"kept"});

  auto refused = client.request("POST", "/log", body_for("bad one"));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "ERROR: invalid byte sequence");
  expect_cors(refused);
}

// Follows one request past its deadline. The 202 gives up waiting but does not withdraw the
// request, which stays queued, keeps filling the backlog, and is stored when something finally
// settles it.
TEST(HttpAdapterAckStored, PastTheAckTimeoutAQueuedRequestIsAnswered202AndStoredOnceLater) {
  LogCapture::instance().clear();
  // A bound smaller than any request: one waits at a time, a second is refused.
  RequestQueue queue(1);
  ServerRunner runner;
  constexpr auto kAckTimeout = std::chrono::seconds(1);
  HttpClient client(runner.start(make_server(queue.sender(), varrow::config::AckMode::Stored, kAckTimeout).routes()));

  // Nothing settles the request: the client hears that it is queued, not lost.
  auto started = std::chrono::steady_clock::now();
  auto pending = std::async(std::launch::async, [&] { return client.request("POST", "/log", body_for("kept")); });
  std::vector<std::string> settled;
  // Allows 5 seconds in all, the 1 second timeout plus 4 of slack, so a slow machine does not fail
  // the test.
  if (pending.wait_for(kAckTimeout + std::chrono::seconds(4)) != std::future_status::ready) {
    // Settled after all, so that the missing answer fails the test instead of hanging it.
    net::co_spawn(runner.runtime().executor(), settle_all(queue, settled), net::detached);
    FAIL() << "no answer past the acknowledgement's timeout";
  }
  auto queued = pending.get();
  // Only a lower bound is checked: the clock started before the request was sent, so a shorter
  // time would mean the server gave up early.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kAckTimeout);
  EXPECT_EQ(queued.status, 202);
  EXPECT_EQ(nlohmann::json::parse(queued.body).at("status"), "queued") << queued.body;
  expect_cors(queued);

  // A refusal is answered as one, not held until the deadline and answered
  // 202 as if it were queued (a clock bound here only measured the machine's
  // load).
  expect_come_back_later(client.request("POST", "/log", body_for("refused")));

  // Settled in time: the answers of a wait without limit. The request answered
  // 202 was queued once and is stored first.
  net::co_spawn(runner.runtime().executor(), settle_all(queue, settled), net::detached);
  EXPECT_EQ(client.request("POST", "/log", body_for("stored")).status, 201);
  // Shows three things at once: "kept" went in a single time, it went ahead of the later request,
  // and "refused" never reached the queue.
  EXPECT_EQ(settled, (std::vector<std::string>{"kept", "stored"}));
  auto failed = client.request("POST", "/log", body_for("bad one"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "ERROR: invalid byte sequence");
}

TEST_F(HttpAdapterTest, ConcurrentClientsAllReachTheChannel) {
  constexpr int kClients = 6;
  constexpr int kRequests = 30;
  // Each message is unique, client 2's request 17 being "2-17", so a lost request can be told from
  // a repeated one.
  auto created = varrow::testing::run_clients(port_, kClients, kRequests, [](HttpClient& client, int i, int r) {
    return client.request("POST", "/log", body_for(fmt::format("{}-{}", i, r))).status == 201;
  });
  // One count of 201 answers per client: six entries of 30.
  EXPECT_EQ(created, std::vector<int>(kClients, kRequests));
  std::set<std::string> messages;
  for (auto& request : drain(queue_)) messages.insert(request.msg);
  // 6 times 30 makes 180 distinct messages; a lost one would leave the set short even if another
  // had been queued twice.
  EXPECT_EQ(messages.size(), static_cast<std::size_t>(kClients * kRequests));
}

// Port and sender are taken by value, so they live in the coroutine's frame and not in the
// caller's. The adapter is a local there too and therefore exists for as long as start() runs.
net::awaitable<std::shared_ptr<Result<void, GenericError>>> run_adapter(std::uint16_t port, RequestSender sender) {
  HttpAdapter adapter({"127.0.0.1", port, varrow::config::AckMode::Accepted});
  auto outcome = co_await adapter.start(std::move(sender));
  co_return std::make_shared<Result<void, GenericError>>(std::move(outcome));
}

TEST(HttpAdapterStart, ServesTheConfiguredAddressOrFailsWithTheSystemText) {
  LogCapture::instance().clear();
  ServerRunner runner;
  RequestQueue queue(kAll);
  RequestSender sender = queue.sender();

  // Port taken: start completes with the bind failure, other servers keep going.
  auto taken = runner.listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  // The listener above still holds this port, so the adapter's own bind has to fail.
  auto failed = net::co_spawn(runner.runtime().executor(), run_adapter(taken->port(), sender), net::use_future);
  ASSERT_EQ(failed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto outcome = failed.get();
  ASSERT_FALSE(*outcome);
  // Built from the error code instead of spelled out, because the system's wording differs between
  // platforms.
  EXPECT_EQ(outcome->error().message, boost::system::error_code(net::error::address_in_use).message());

  // Port 0: the adapter announces the port it bound and takes log requests there.
  LogCapture::instance().clear();
  // With port 0 the system picks a free port, and the test can learn it only from the log line it
  // polls for. The capture was cleared just before, so an earlier announcement can't match.
  auto running = net::co_spawn(runner.runtime().executor(), run_adapter(0, sender), net::use_future);
  std::optional<std::uint16_t> bound;
  ASSERT_TRUE(varrow::testing::wait_until(
      [&] { return (bound = LogCapture::instance().announced_port("Server listening on 127.0.0.1:")).has_value(); }));
  ASSERT_NE(*bound, 0);
  HttpClient client(*bound);
  EXPECT_EQ(client.request("POST", "/log", body_for("via start")).status, 201);
  auto received = drain(queue);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].msg, "via start");
  // A wait of zero is a mere poll: start() must still be running after it has served a request,
  // since completing is how it reported the failed bind.
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
}

}  // namespace

namespace {

// This content type makes /log read the body as one request per line and answer with a JSON
// account instead of an empty body.
const varrow::testing::HeaderList kNdjson{{"Content-Type", "application/x-ndjson"}};

// Takes the headers by value, so adding to kNdjson leaves the shared constant as it was.
varrow::testing::HeaderList with_encoding(varrow::testing::HeaderList headers, const char* encoding) {
  headers.emplace_back("Content-Encoding", encoding);
  return headers;
}

std::vector<std::string> messages(const std::vector<LogRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.msg);
  return out;
}

TEST_F(HttpAdapterTest, BatchQueuesItsValidLinesInOrderAndAccountsForTheOthers) {
  HttpClient client(port_);
  const std::string body = body_for("a") + "\n" + "{oops\n" + "\n" + body_for("b") + "\r\n" +
                           R"({"log_t":"2023-05-06T07:08:09Z","app":"web"})" + "\n" + body_for("c");
  auto response = client.request("POST", "/log", body, kNdjson);
  EXPECT_EQ(response.status, 201);
  expect_cors(response);
  auto account = nlohmann::json::parse(response.body);
  EXPECT_EQ(account.at("accepted"), 3);
  EXPECT_EQ(account.at("rejected"), 2);
  ASSERT_EQ(account.at("errors").size(), 2u);
  EXPECT_EQ(account["errors"][0].at("line"), 2);
  // The same text as for reading that line alone, so the position inside the message is relative
  // to the line and the "line" field gives its place in the body.
  EXPECT_EQ(account["errors"][0].at("error"), LogRequest::from_json("{oops").error().display());
  EXPECT_EQ(account["errors"][1].at("line"), 5);
  EXPECT_TRUE(account["errors"][1].at("error").get<std::string>().starts_with("missing field `msg`"));
  EXPECT_EQ(messages(drain(queue_)), (std::vector<std::string>{"a", "b", "c"}));

  // No valid line: 400 with the same account, nothing queued.
  for (const std::string bad : {std::string("{oops\nnull\n"), std::string(""), std::string("\n\n")}) {
    auto refused = client.request("POST", "/log", bad, kNdjson);
    EXPECT_EQ(refused.status, 400) << bad;
    auto none = nlohmann::json::parse(refused.body);
    EXPECT_EQ(none.at("accepted"), 0);
    // Even an empty body counts as a rejection, so the account of a 400 never reads as nothing
    // wrong.
    EXPECT_GE(none.at("rejected"), 1);
  }
  EXPECT_TRUE(drain(queue_).empty());
}

// The list of errors is capped to bound the size of the answer, while the count goes on: 250 bad
// lines are all counted but only kMaxReportedErrors are described.
TEST_F(HttpAdapterTest, ReportsAtMostAHundredLineErrorsButCountsThemAll) {
  HttpClient client(port_);
  std::string body = body_for("kept") + "\n";
  for (int i = 0; i < 250; ++i) body += "x\n";
  auto account = nlohmann::json::parse(client.request("POST", "/log", body, kNdjson).body);
  EXPECT_EQ(account.at("accepted"), 1);
  EXPECT_EQ(account.at("rejected"), 250);
  EXPECT_EQ(account.at("errors").size(), varrow::ingest::http::kMaxReportedErrors);
  EXPECT_EQ(drain(queue_).size(), 1u);
}

TEST_F(HttpAdapterTest, CompressedBodiesOnSingleRequestsAndBatches) {
  HttpClient client(port_);
  using varrow::testing::compress;
  using varrow::testing::Packing;
  EXPECT_EQ(client.request("POST", "/log", compress(body_for("gz")), with_encoding({}, "gzip")).status, 201);
  EXPECT_EQ(
      client.request("POST", "/log", compress(body_for("zl"), Packing::Zlib), with_encoding({}, "deflate")).status,
      201);
  // Decompression comes before the split into lines, so the two requests inside one gzip stream
  // are counted separately.
  auto batch =
      client.request("POST", "/log", compress(body_for("b1") + "\n" + body_for("b2")), with_encoding(kNdjson, "gzip"));
  EXPECT_EQ(batch.status, 201);
  EXPECT_EQ(nlohmann::json::parse(batch.body).at("accepted"), 2);
  EXPECT_EQ(messages(drain(queue_)), (std::vector<std::string>{"gz", "zl", "b1", "b2"}));

  // Plain JSON announced as gzip: the header is believed, and the body is not tried as it stands.
  // A coding the server doesn't know gets 415 below, not 400.
  auto corrupt = client.request("POST", "/log", body_for("plain"), with_encoding({}, "gzip"));
  EXPECT_EQ(corrupt.status, 400);
  EXPECT_TRUE(corrupt.body.starts_with("the body is not valid gzip data")) << corrupt.body;
  auto unknown = client.request("POST", "/log", body_for("br"), with_encoding({}, "br"));
  EXPECT_EQ(unknown.status, 415);
  expect_cors(unknown);
  EXPECT_TRUE(drain(queue_).empty());
}

// The cap applies to the size after decompression, so a small upload can't grow without limit in
// memory.
TEST(HttpAdapterCompression, ABodyThatInflatesPastTheCapIsAnswered413) {
  RequestQueue queue(kAll);
  ServerRunner runner;
  // 65536 bytes; the 413 text quotes the figure.
  constexpr std::size_t kCap = 64 * 1024;
  HttpClient client(runner.start(
      make_server(queue.sender(), varrow::config::AckMode::Accepted, std::chrono::seconds(0), kCap).routes()));
  // A batch of valid lines past the cap, and a bomb of zeros.
  std::string lines;
  while (lines.size() <= kCap) lines += body_for("filler") + "\n";
  // The first body passes the cap by at most one line and holds only valid requests, so the empty
  // queue below proves that the lines before the cap weren't let in. The second is 32 MiB of
  // zeros, 512 times the cap, which compresses to very little.
  for (const std::string& text : {lines, std::string(32u << 20, '\0')}) {
    auto response = client.request("POST", "/log", varrow::testing::compress(text), with_encoding(kNdjson, "gzip"));
    EXPECT_EQ(response.status, 413);
    EXPECT_EQ(response.body, fmt::format("the body decompresses to more than {} bytes", kCap));
    expect_cors(response);
  }
  EXPECT_TRUE(drain(queue).empty());
  // Under the cap the same route takes it.
  EXPECT_EQ(client.request("POST", "/log", varrow::testing::compress(body_for("small")), with_encoding(kNdjson, "gzip"))
                .status,
            201);
  EXPECT_EQ(drain(queue).size(), 1u);
}

TEST(HttpAdapterBatchBackPressure, ABatchIsQueuedWholeOrNotAtAll) {
  LogCapture::instance().clear();
  // Room for about two requests.
  const std::size_t one = body_for("x").size() + sizeof(varrow::ingest::Submission) + 64;
  // With "single" waiting, three more requests would need about four times one against room for
  // two, while one or two of them might have fitted. That makes a partly queued batch visible.
  RequestQueue queue(2 * one + 10);
  ServerRunner runner;
  HttpClient client(runner.start(make_server(queue.sender()).routes()));

  EXPECT_EQ(client.request("POST", "/log", body_for("single")).status, 201);
  const std::string three = body_for("x") + "\n" + body_for("y") + "\n" + body_for("z");
  expect_come_back_later(client.request("POST", "/log", three, kNdjson));
  // None of x, y and z may show up here: a client told to retry would otherwise send the queued
  // lines twice.
  EXPECT_EQ(messages(drain(queue)), std::vector<std::string>{"single"});
  // With nothing else waiting, a batch larger than the whole bound still goes in.
  EXPECT_EQ(client.request("POST", "/log", three, kNdjson).status, 201);
  EXPECT_EQ(messages(drain(queue)), (std::vector<std::string>{"x", "y", "z"}));
}

// A batch waits for all its receipts, then merges lines that could not be read and rows the store
// refused into one account, in line order.
TEST(HttpAdapterAckStored, ABatchIsAnsweredOnceEveryLineIsStoredOrRefused) {
  LogCapture::instance().clear();
  RequestQueue queue(kAll);
  ServerRunner runner;
  HttpClient client(runner.start(make_server(queue.sender(), varrow::config::AckMode::Stored).routes()));
  std::vector<std::string> settled;
  net::co_spawn(runner.runtime().executor(), settle_all(queue, settled), net::detached);

  const std::string body = body_for("ok 1") + "\n" + "nope\n" + body_for("bad row") + "\n" + body_for("ok 2");
  auto response = client.request("POST", "/log", body, kNdjson);
  EXPECT_EQ(response.status, 201);
  auto account = nlohmann::json::parse(response.body);
  EXPECT_EQ(account.at("accepted"), 2);
  EXPECT_EQ(account.at("rejected"), 2);
  EXPECT_EQ(account["errors"][0].at("line"), 2);
  EXPECT_EQ(account["errors"][1].at("line"), 3);
  EXPECT_EQ(account["errors"][1].at("error"), "ERROR: invalid byte sequence");
  // The unreadable line never reached the queue, so only three messages were settled.
  EXPECT_EQ(settled, (std::vector<std::string>{"ok 1", "bad row", "ok 2"}));

  // The line itself is valid and only storing it failed, hence 500 where a batch without a
  // readable line gets 400.
  auto none_stored = client.request("POST", "/log", body_for("bad again"), kNdjson);
  EXPECT_EQ(none_stored.status, 500);
  EXPECT_EQ(nlohmann::json::parse(none_stored.body).at("accepted"), 0);
}

}  // namespace
