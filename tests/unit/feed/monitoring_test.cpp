// Live monitoring over real loopback sockets: the listener, the connection
// task and the broadcaster run on two worker threads as in the service; the
// WebSocket clients run on a test-owned io_context driven from the test thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "api/task.hpp"
#include "config/config.hpp"
#include "db/pool.hpp"
#include "db/port.hpp"
#include "feed/broadcast.hpp"
#include "feed/connection.hpp"
#include "feed/listener.hpp"
#include "feed/registry.hpp"
#include "model/log_record.hpp"
#include "platform/channel.hpp"
#include "platform/listen.hpp"
#include "platform/runtime.hpp"
#include "platform/spawn.hpp"
#include "support/async.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/ports.hpp"
#include "support/records.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using varrow::LogRecord;
using varrow::testing::direct_json;
using varrow::testing::LogCapture;
using varrow::testing::run_until;
using varrow::testing::run_until_done;

namespace {

// Upper bound handed to run_until_done for a client's connect, read or close, so that a frame that
// never comes fails the test instead of hanging it.
constexpr auto kReadLimit = std::chrono::seconds(10);

using WsClient = websocket::stream<tcp::socket>;

struct Frame {
  bool text = false;
  std::string payload;
};

// The result depends on nothing but the arguments, so a test can send a record and later rebuild
// the expected JSON from the id alone. Even ids carry a log_t and odd ones leave it unset, which
// puts both forms on the wire as soon as two consecutive ids are sent.
LogRecord sized_record(std::int64_t id, std::size_t msg_size = 0) {
  LogRecord r;
  r.id = id;
  r.lvl = varrow::Level::Info;
  if (id % 2 == 0) r.log_t = varrow::DateTime::from_parts(1'700'000'000 + id, 250'000'000, -7200);
  r.create_t = varrow::DateTime::from_unix_micros(1'700'000'000'000'000 + id);
  r.app = "checkout";
  r.meta = nlohmann::json{{"region", "eu"}, {"n", id}};
  // Zero selects the short text, so id 3 gives "record 3"; any other size gives exactly that many
  // letters.
  r.msg = msg_size == 0 ? "record " + std::to_string(id) : std::string(msg_size, 'm');
  return r;
}

// Connects to `host` (every resolved address in turn) and opens the WebSocket
// on `target`. A nonzero `receive_buffer` shrinks the socket's receive window
// so that a client that never reads fills up quickly.
net::awaitable<std::unique_ptr<WsClient>> connect_client(std::string host, std::uint16_t port, std::string target,
                                                         int receive_buffer) {
  auto executor = co_await net::this_coro::executor;
  auto ws = std::make_unique<WsClient>(executor);
  tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), net::use_awaitable);
  // The window has to be limited before the connection is made, because TCP settles its window
  // scaling during the handshake. The socket is therefore opened by hand and connected to the
  // first resolved address only; net::async_connect over a range reopens the socket for each
  // attempt and would lose the option.
  if (receive_buffer > 0) {
    auto endpoint = endpoints.begin()->endpoint();
    ws->next_layer().open(endpoint.protocol());
    ws->next_layer().set_option(net::socket_base::receive_buffer_size(receive_buffer));
    co_await ws->next_layer().async_connect(endpoint, net::use_awaitable);
  } else {
    co_await net::async_connect(ws->next_layer(), endpoints, net::use_awaitable);
  }
  co_await ws->async_handshake(host, target, net::use_awaitable);
  co_return ws;
}

net::awaitable<Frame> read_frame(WsClient& ws) {
  // A new buffer for each call keeps the payload to exactly one message. async_read completes only
  // with a whole message, and got_text() then describes that same message.
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, net::use_awaitable);
  co_return Frame{ws.got_text(), beast::buffers_to_string(buffer.data())};
}

std::vector<std::string> member_names(const std::string& json_text) {
  std::vector<std::string> names;
  // ordered_json keeps the members in the order of the text. The plain json type sorts its keys
  // and would hide a change in the order written.
  const auto parsed = nlohmann::ordered_json::parse(json_text);
  for (const auto& [key, value] : parsed.items()) names.push_back(key);
  return names;
}

// The lines logged at `level` with target varrow::api, in order.
std::vector<std::string> api_lines(varrow::log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : LogCapture::instance().of_target("varrow::api")) {
    if (r.level == level) out.push_back(r.message);
  }
  return out;
}

// Takes the host as it was given to the listener, not a resolved address. Tests use the text both
// to wait for the listener and to show that it is not listening yet.
std::string listening_line(const std::string& host, std::uint16_t port) {
  return "Monitoring api listening for ws connections on " + host + ":" + std::to_string(port);
}

}  // namespace

// Records pass from records_ through the channel to the broadcaster, which hands them to the
// clients in registry_. The listener started by listen() fills that registry, and connect() and
// the destructor watch its size to learn when the service has caught up. A test calls listen()
// first, or sets port_ and starts a listener itself, and only then connect().
class Monitoring : public ::testing::Test {
 protected:
  Monitoring() {
    // The capture is shared by the whole process. Lines left by an earlier test would satisfy a
    // wait here at once, or spoil the checks that no warning was logged.
    LogCapture::instance().clear();
    auto [sender, receiver] = varrow::make_channel<LogRecord>();
    records_.emplace(std::move(sender));
    net::co_spawn(server_.executor(), varrow::feed::broadcast_log_records(std::move(receiver), registry_),
                  [done = broadcaster_done_](std::exception_ptr) { *done = true; });
  }

  // Ends every task that would otherwise wait for ever, while the workers still run.
  ~Monitoring() override {
    // Destroying the streams closes their sockets, which is how the service side learns that the
    // clients have gone. The registry must be empty before the record channel is given up below.
    clients_.clear();
    EXPECT_TRUE(wait([this] { return registry_->size() == 0; }));
    // Gives up the fixture's sender, the end of the channel that the broadcaster waits on. Its
    // completion handler then sets the flag that the next line waits for.
    records_.reset();
    EXPECT_TRUE(wait([this] { return broadcaster_done_->load(); }));
  }

  // Starts the listener on a free port and waits for its listening line. The
  // listener announces the port it was given, not one it bound, so it cannot
  // be given port 0 and asked.
  void listen(const std::string& host = "127.0.0.1") {
    port_ = varrow::testing::free_port();
    varrow::spawn_detached(server_.executor(), varrow::feed::listen_for_monitoring_clients(host, port_, registry_),
                           "listener");
    ASSERT_TRUE(wait([&] { return LogCapture::instance().contains(listening_line(host, port_)); }));
  }

  // Opens a client and waits until the service has registered it.
  WsClient& connect(const std::string& target = "/", int receive_buffer = 0, const std::string& host = "127.0.0.1") {
    // Taken before the client connects, since registration may already be over when the handshake
    // returns. The wait below expects exactly one more, so no other client may join or leave
    // during the call.
    const std::size_t before = registry_->size();
    clients_.push_back(run_until_done(io_, connect_client(host, port_, target, receive_buffer), kReadLimit));
    // An EXPECT, because the ASSERT macros return without a value and this function has to return
    // a reference.
    EXPECT_TRUE(wait([&] { return registry_->size() == before + 1; }));
    // The vector holds pointers, so the stream stays where it is when later calls make the vector
    // grow. A test can keep the references to several clients at once.
    return *clients_.back();
  }

  Frame read(WsClient& ws) { return run_until_done(io_, read_frame(ws), kReadLimit); }
  void send(const LogRecord& r) { ASSERT_TRUE(records_->send(r)); }
  bool wait(const std::function<bool()>& condition) { return run_until(io_, condition); }

  net::io_context io_;  // the clients' side; outlives them
  varrow::Runtime server_{2};
  std::shared_ptr<varrow::feed::ConnectionRegistry> registry_ = std::make_shared<varrow::feed::ConnectionRegistry>();
  // Optional so that the destructor can give up the sender while server_ still exists.
  std::optional<varrow::Sender<LogRecord>> records_;
  // Atomic because a worker sets it while the test thread polls it.
  std::shared_ptr<std::atomic<bool>> broadcaster_done_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::unique_ptr<WsClient>> clients_;
  std::uint16_t port_ = 0;
};

TEST_F(Monitoring, EveryClientOnAnyPathGetsEachRecordOnceInOrderWithoutReplay) {
  listen();
  WsClient& a = connect("/");
  // The client's local endpoint is what the service sees as its peer, so this text must appear in
  // the service's own log lines.
  const std::string a_peer = varrow::endpoint_text(a.next_layer().local_endpoint());
  const std::vector<std::string> expected_lines = {"Peer address: " + a_peer, "New WebSocket connection: " + a_peer,
                                                   "Registering connection...", "Registered"};
  // The registry holds the client a moment before its last line is written.
  std::vector<std::string> info;
  // Requires the four expected lines and at least one before them, as the listener has written its
  // own line by now. The snapshot that met the condition stays in info, so the comparison below
  // looks at the same lines.
  ASSERT_TRUE(wait([&] {
    info = api_lines(varrow::log::Level::Info);
    return info.size() >= expected_lines.size() + 1 && info.back() == expected_lines.back();
  }));
  EXPECT_EQ(std::vector<std::string>(info.end() - 4, info.end()), expected_lines);

  WsClient& b = connect("/ws");
  const std::vector<LogRecord> first = {sized_record(1), sized_record(2), sized_record(3)};
  // All three are sent before either client reads. Each client then has to deliver the full
  // sequence from its own connection, whatever the other has read so far.
  for (const auto& r : first) send(r);
  for (WsClient* client : {&a, &b}) {
    for (const auto& r : first) {
      Frame frame = read(*client);
      EXPECT_TRUE(frame.text);
      EXPECT_EQ(frame.payload, direct_json(r));
    }
  }
  // The payload comparisons above use direct_json on both sides and could not notice a changed
  // member order, so the order is spelled out here once.
  EXPECT_EQ(member_names(direct_json(sized_record(2))),
            (std::vector<std::string>{"id", "lvl", "log_t", "create_t", "app", "meta", "msg"}));

  // Three clients now; the next record is the next message everywhere: no
  // duplicate reached the first two, no earlier record reaches the late one.
  WsClient& late = connect("/anything?x=1");
  const LogRecord next = sized_record(4);
  send(next);
  for (WsClient* client : {&a, &b, &late}) EXPECT_EQ(read(*client).payload, direct_json(next));
  EXPECT_TRUE(api_lines(varrow::log::Level::Warn).empty());
}

TEST_F(Monitoring, ABurstOfRecordsArrivesAsOneMessageEachInOrder) {
  listen();
  WsClient& client = connect();
  // Queued faster than they are written: each still leaves as a frame of its own.
  constexpr std::int64_t kBurst = 500;
  // Nothing is read until all 500 are in the channel, which gives the service every chance to
  // merge or reorder them. The loop below stops at the first wrong frame.
  for (std::int64_t id = 1; id <= kBurst; ++id) send(sized_record(id));
  for (std::int64_t id = 1; id <= kBurst; ++id) {
    Frame frame = read(client);
    ASSERT_TRUE(frame.text);
    ASSERT_EQ(frame.payload, direct_json(sized_record(id)));
  }
  // The closing handshake still completes after the burst.
  run_until_done(io_, client.async_close(websocket::close_code::normal, net::use_awaitable), kReadLimit);
  // The service must take the client out by itself after the closing handshake; the stream object
  // still exists in clients_ at this point.
  EXPECT_TRUE(wait([this] { return registry_->size() == 0; }));
}

TEST_F(Monitoring, WhatAClientSendsIsDiscardedAndPingsAreAnswered) {
  listen();
  WsClient& client = connect();
  std::vector<std::string> pongs;
  // Beast calls this from within a read on the stream, and for pings and closes too, hence the
  // test of the kind. Without reads no pong would ever be recorded.
  client.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
  });
  // The stream is passed as a parameter and not captured, because parameters live in the
  // coroutine's own frame while captures live in the lambda object.
  run_until_done(io_, [](WsClient& ws) -> net::awaitable<void> {
    const std::string text = "hello";
    // The length is needed because the first byte is zero: built from the bare literal, the string
    // would end there and be empty.
    const std::string bytes("\x00\x01\x02", 3);
    ws.text(true);
    co_await ws.async_write(net::buffer(text), net::use_awaitable);
    ws.binary(true);
    co_await ws.async_write(net::buffer(bytes), net::use_awaitable);
    co_await ws.async_ping("are you there", net::use_awaitable);
  }(client));

  // The pong is not ordered with the records; it shows up during some read.
  for (std::int64_t id = 1; id <= 2 || (pongs.empty() && id <= 100); ++id) {
    send(sized_record(id));
    ASSERT_EQ(read(client).payload, direct_json(sized_record(id)));
  }
  EXPECT_EQ(pongs, std::vector<std::string>{"are you there"});
  // Neither the text, the binary message nor the ping may cost the client its registration.
  EXPECT_EQ(registry_->size(), 1u);
}

TEST_F(Monitoring, APlainHttpRequestIsRefusedWithoutHarmingTheNextClient) {
  listen();
  ::testing::internal::CaptureStderr();
  {
    // The inner scope closes the plain connection before the output is collected and a real client
    // connects.
    varrow::testing::HttpClient plain(port_);
    plain.send_raw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    plain.read_until_closed();  // returns once the service has closed the connection
  }
  // The capture ends as soon as the connection is seen to close, so the service has to write its
  // message before it closes the socket.
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(diagnostics.find("Error during the websocket handshake occurred: "), std::string::npos) << diagnostics;
  // The two log checks mark how far the connection got: the peer line comes before the handshake
  // and the connection line only after it succeeds.
  EXPECT_TRUE(LogCapture::instance().contains("Peer address: 127.0.0.1:"));
  EXPECT_FALSE(LogCapture::instance().contains("New WebSocket connection: "));
  EXPECT_EQ(registry_->size(), 0u);

  WsClient& client = connect();
  send(sized_record(7));
  EXPECT_EQ(read(client).payload, direct_json(sized_record(7)));
}

TEST_F(Monitoring, AnUpgradeIsAcceptedOnlyWithTheBase64FormOfSixteenBytesAsItsKey) {
  listen();
  struct Case {
    std::string key;
    unsigned status;
  };
  // Sixteen bytes are 128 bits, which take 22 base64 digits and two padding signs. The 22 digits
  // hold 132 bits, so four are left over in the last digit and must be zero: "w" stands for 110000
  // and passes, "B" for 000001 and does not.
  const Case cases[] = {
      {"dGhlIHNhbXBsZSBub25jZQ==", 101},  // "the sample nonce"
      {"AAAAAAAAAAAAAAAAAAAAAA==", 101},
      {"+/+/+/+/+/+/+/+/+/+/+w==", 101},
      {"not-base64!!", 400},
      {"c2hvcnQ=", 400},  // "short": 5 bytes
      {"", 400},
      {"AAAAAAAAAAAAAAAAAAAAAAA=", 400},  // 17 bytes
      {"AAAAAAAAAAAAAAAAAAAAAAAA", 400},  // 18 bytes
      {"AAAAAAAAAAAAAAAAAAAAAB==", 400},  // bits set past the 16th byte
      {"AAAAAAAAAAAAAAAAAAAA*A==", 400},  // not a base64 digit
      {"AAAAAAAAAAAAAAAAAAAA A==", 400},
      {"AAAAAAAAAAAAAAAAAAAAAA=", 400},  // padding cut short
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE("key [" + c.key + "]");
    {
      // The scope ends the connection after each key. An accepted client leaves the registry that
      // way, which the wait after the block relies on.
      varrow::testing::HttpClient client(port_);
      // The request is written by hand because a WebSocket client makes up its own valid key. The
      // brackets in the target also show that an unescaped "[]" in the query does not stop the
      // upgrade.
      client.send_raw(
          fmt::format("GET /?apps[]=web HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                      "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {}\r\n\r\n",
                      c.key));
      const auto answer = client.read_response();
      EXPECT_EQ(answer.status, c.status);
      if (answer.status == 101) {
        EXPECT_EQ(answer.header_values("Sec-WebSocket-Accept").size(), 1u);
        // Registration follows the 101 answer, so it has to be waited for. For a refused key the
        // count can be checked directly once the connection has closed.
        EXPECT_TRUE(wait([this] { return registry_->size() == 1; }));
      } else {
        client.read_until_closed();
        EXPECT_EQ(registry_->size(), 0u);
      }
    }
    // The next key must start from an empty registry, or the check for a size of one could be met
    // by the client before it.
    ASSERT_TRUE(wait([this] { return registry_->size() == 0; }));
  }
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  // Reported like every failed handshake, once for each refused key.
  std::size_t reported = 0;
  // Each search starts one character after the last match, so every occurrence is counted once.
  // The table has nine keys that expect 400, so nine reports are due.
  for (auto at = diagnostics.find("Error during the websocket handshake occurred"); at != std::string::npos;
       at = diagnostics.find("Error during the websocket handshake occurred", at + 1)) {
    ++reported;
  }
  // Counted from the table, so a row added above is covered without a change here.
  const auto refused = std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return c.status == 400; });
  EXPECT_EQ(reported, static_cast<std::size_t>(refused)) << diagnostics;

  WsClient& client = connect();
  send(sized_record(1));
  EXPECT_EQ(read(client).payload, direct_json(sized_record(1)));
}

TEST_F(Monitoring, AClosedClientIsRemovedAndNothingIsReportedForIt) {
  listen();
  WsClient& leaving = connect();
  WsClient& staying = connect();
  run_until_done(io_, leaving.async_close(websocket::close_code::normal, net::use_awaitable), kReadLimit);
  // The records must not be sent earlier: the broadcaster might still find the leaving client
  // registered and log a warning for it.
  ASSERT_TRUE(wait([this] { return registry_->size() == 1; }));

  for (std::int64_t id : {1, 2, 3}) send(sized_record(id));
  for (std::int64_t id : {1, 2, 3}) EXPECT_EQ(read(staying).payload, direct_json(sized_record(id)));
  EXPECT_TRUE(api_lines(varrow::log::Level::Warn).empty());
}

TEST_F(Monitoring, AClientThatNeverReadsDelaysNobodyAndIsDroppedOverItsBound) {
  listen();
  // The small receive buffer makes unread data back up into the service after few records. This
  // client is never read from, so its queue can only grow.
  WsClient& stalled = connect("/", 4096);
  const std::string stalled_peer = varrow::endpoint_text(stalled.next_layer().local_endpoint());
  WsClient& reading = connect();
  // Only the start of the warning is fixed, up to the tab; the reason after it is left open. rfind
  // with position 0 tests for exactly this prefix.
  const std::string dropped_line = "Could not send record to " + stalled_peer + "\n\t";
  auto dropped = [&] {
    auto warnings = api_lines(varrow::log::Level::Warn);
    return std::any_of(warnings.begin(), warnings.end(),
                       [&](const std::string& w) { return w.rfind(dropped_line, 0) == 0; });
  };

  // Big records, each read by the reading client before the next is stored:
  // it must get every one promptly while the stalled client's socket buffers
  // and then its queue fill up. Enough to pass the byte bound several times over.
  constexpr std::size_t kRecordBytes = 256 * 1024;
  // Four times the byte bound in records of 262144 bytes each. If the bound were 1 MiB, this would
  // be 16 records.
  const std::int64_t limit = 4 * varrow::feed::kMaxQueuedBytes / kRecordBytes;
  // Declared outside the loop so that the record sent after the drop takes the next unused id.
  std::int64_t id = 1;
  for (; id <= limit && !dropped(); ++id) {
    send(sized_record(id, kRecordBytes));
    Frame frame = read(reading);
    // Size and leading id are compared in place of the whole text, which keeps a quarter of a
    // megabyte out of a failure message. The comma after the id matters: without it, id 1 would
    // also match a record with id 10.
    ASSERT_EQ(frame.payload.size(), direct_json(sized_record(id, kRecordBytes)).size());
    ASSERT_EQ(frame.payload.rfind("{\"id\":" + std::to_string(id) + ",", 0), 0u);
  }
  ASSERT_TRUE(dropped()) << "no drop after " << limit << " records";
  ASSERT_TRUE(wait([this] { return registry_->size() == 1; })) << "the dropped client stays registered";

  send(sized_record(id));
  EXPECT_EQ(read(reading).payload, direct_json(sized_record(id)));
  // The drop is reported once, not again for each record that follows it.
  EXPECT_EQ(api_lines(varrow::log::Level::Warn).size(), 1u);
}

TEST_F(Monitoring, AHostNameIsLookedUpAndAnnouncedAsConfigured) {
  listen("localhost");
  WsClient& client = connect("/", 0, "localhost");
  // "localhost" may resolve to an IPv4 or an IPv6 address, so the check accepts either loopback
  // address.
  EXPECT_TRUE(client.next_layer().remote_endpoint().address().is_loopback());
  send(sized_record(1));
  EXPECT_EQ(read(client).payload, direct_json(sized_record(1)));
}

TEST_F(Monitoring, ATakenPortIsRetriedWithAWarningEachTimeUntilItIsFree) {
  // Binding to port 0 lets the system choose a free port, and the open acceptor then keeps it
  // taken. listen() cannot be used here, as it picks its own port and waits for success.
  auto holder = std::make_unique<tcp::acceptor>(io_, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  port_ = holder->local_endpoint().port();
  varrow::spawn_detached(server_.executor(), varrow::feed::listen_for_monitoring_clients("127.0.0.1", port_, registry_),
                         "listener");
  // Built from the same system error the bind produces, so the expected text follows the
  // platform's wording.
  const std::string in_use = boost::system::error_code(EADDRINUSE, boost::system::system_category()).message();
  // One warning would only show a failed attempt; the second shows that the listener tried again.
  ASSERT_TRUE(wait([&] { return api_lines(varrow::log::Level::Warn).size() >= 2; }));
  for (const auto& line : api_lines(varrow::log::Level::Warn)) EXPECT_EQ(line, in_use);
  EXPECT_FALSE(LogCapture::instance().contains(listening_line("127.0.0.1", port_)));

  // Destroying the acceptor frees the port, and the listener already running must pick it up
  // without being started again.
  holder.reset();
  ASSERT_TRUE(wait([&] { return LogCapture::instance().contains(listening_line("127.0.0.1", port_)); }));
  WsClient& client = connect();
  send(sized_record(1));
  EXPECT_EQ(read(client).payload, direct_json(sized_record(1)));
}

TEST(PeerAddressText, WritesIpv6InBrackets) {
  struct Case {
    const char* address;
    std::uint16_t port;
    const char* text;
  };
  // An IPv6 address has colons of its own: without brackets, "::1" with port 53122 would read
  // "::1:53122" and the port could not be told apart. An IPv4 address mapped into IPv6 keeps its
  // IPv6 form and gets brackets too.
  const Case cases[] = {
      {"127.0.0.1", 53122, "127.0.0.1:53122"},
      {"::1", 53122, "[::1]:53122"},
      {"2001:db8::7", 80, "[2001:db8::7]:80"},
      {"::ffff:10.1.2.3", 9, "[::ffff:10.1.2.3]:9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(varrow::endpoint_text(tcp::endpoint(net::ip::make_address(c.address), c.port)), c.text);
  }
}

namespace {

// A store that knows only its application names.
class AppsOnly final : public varrow::db::DbPort {
 public:
  explicit AppsOnly(std::vector<std::string> apps) : apps_(std::move(apps)) {}
  net::awaitable<varrow::Result<LogRecord, varrow::db::Error>> store_log(const varrow::LogRequest&) override {
    // Storing fails with an error and the other reads return empty results, so only get_apps() has
    // anything to show for the pool it came from.
    co_return varrow::db::Error{varrow::db::ErrorKind::Unknown, "not stored here"};
  }
  net::awaitable<varrow::Result<std::vector<LogRecord>, varrow::db::Error>> get_logs(
      const varrow::db::LogFilter&) override {
    co_return std::vector<LogRecord>{};
  }
  net::awaitable<varrow::Result<std::vector<LogRecord>, varrow::db::Error>> get_logs_after(std::int64_t,
                                                                                           const varrow::db::LogFilter&,
                                                                                           std::int64_t) override {
    co_return std::vector<LogRecord>{};
  }
  net::awaitable<varrow::Result<std::vector<std::string>, varrow::db::Error>> get_apps() override { co_return apps_; }
  net::awaitable<varrow::Result<varrow::db::Volume, varrow::db::Error>> get_volume(const varrow::db::LogFilter&,
                                                                                   std::chrono::seconds,
                                                                                   std::int64_t) override {
    co_return varrow::db::Volume{};
  }

 private:
  std::vector<std::string> apps_;
};

// Counts the leases it gives out, which lets a test tell which of two pools a request borrowed
// from.
class AppsPool final : public varrow::db::Pool {
 public:
  explicit AppsPool(std::vector<std::string> apps) : apps_(std::move(apps)) {}
  net::awaitable<varrow::Result<varrow::db::Lease, varrow::db::PoolError>> get() override {
    ++lent;
    // Each lease gets a new store with its own copy of the names. The deleter frees that store
    // when the lease is done with it, since there is nothing to put it back into.
    co_return varrow::db::Lease(new AppsOnly(apps_), [](varrow::db::DbPort* store) { delete store; });
  }
  // Raised on the server's workers and read from the test thread.
  std::atomic<int> lent{0};

 private:
  std::vector<std::string> apps_;
};

}  // namespace

TEST(ApiTask, AnswersQueriesAndConsumesRecordsWhileTheMonitoringPortIsTaken) {
  LogCapture::instance().clear();
  net::io_context io;
  varrow::Runtime server(2);
  varrow::config::ApiConfig config;
  config.host = "127.0.0.1";
  config.port = 0;  // the query API announces the port it bound
  config.ws_host = "127.0.0.1";
  auto holder = std::make_unique<tcp::acceptor>(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  config.ws_port = holder->local_endpoint().port();

  const std::vector<std::string> apps = {"billing", "web"};
  // The two pools hold different names, so the answer to /apps shows by its content which one
  // served it.
  auto listing = std::make_shared<AppsPool>(apps);
  auto primary = std::make_shared<AppsPool>(std::vector<std::string>{"primary"});
  auto [records, receiver] = varrow::make_channel<LogRecord>();
  varrow::spawn_detached(server.executor(),
                         varrow::api::run(config, listing, primary, std::move(receiver),
                                          varrow::config::generate_default_sub_config<varrow::config::NatsConfig>()),
                         "api task");
  // Two warnings prove that the monitoring listener is in its retry loop before the query API is
  // put to the test.
  ASSERT_TRUE(run_until(io, [] { return api_lines(varrow::log::Level::Warn).size() >= 2; }));
  std::optional<std::uint16_t> api_port;
  ASSERT_TRUE(run_until(io, [&] {
    // Assigns and tests in one step, so the port found by the successful poll stays in api_port
    // for the request below.
    return (api_port = LogCapture::instance().announced_port("Server listening on 127.0.0.1:")).has_value();
  }));

  auto answer = varrow::testing::HttpClient(*api_port).request("GET", "/apps");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(answer.body), nlohmann::json(apps));
  // Consumed meanwhile, and never replayed to a client that connects later.
  ASSERT_TRUE(records.send(sized_record(1)));

  const std::string listening = listening_line("127.0.0.1", config.ws_port);
  // The port is still held, so the answer above was given while monitoring could not listen.
  EXPECT_FALSE(LogCapture::instance().contains(listening));
  holder.reset();
  ASSERT_TRUE(run_until(io, [&] { return LogCapture::instance().contains(listening); }));

  auto client = run_until_done(io, connect_client("127.0.0.1", config.ws_port, "/", 0), kReadLimit);
  // This test has no registry to look at, so the log line takes its place. "Registering
  // connection..." does not contain "Registered" and cannot end the wait too soon. A record sent
  // before registration would not reach the client.
  ASSERT_TRUE(run_until(io, [] { return LogCapture::instance().contains("Registered"); }));
  ASSERT_TRUE(records.send(sized_record(2)));
  // The first frame must be record 2; a replay of record 1 would arrive in its place.
  EXPECT_EQ(run_until_done(io, read_frame(*client), kReadLimit).payload, direct_json(sized_record(2)));
  run_until_done(io, client->async_close(websocket::close_code::normal, net::use_awaitable), kReadLimit);

  // Listings borrow from their own pool; a resuming client's replay from the
  // primary's, which holds every record the feed has sent.
  EXPECT_EQ(listing->lent, 1);
  EXPECT_EQ(primary->lent, 0);
  // after_id=0 lies below every valid id, so the client asks for everything stored, and the replay
  // has to borrow a store.
  auto resumed = run_until_done(io, connect_client("127.0.0.1", config.ws_port, "/?after_id=0", 0), kReadLimit);
  ASSERT_TRUE(run_until(io, [&] { return primary->lent == 1; }));
  EXPECT_EQ(listing->lent, 1);
  run_until_done(io, resumed->async_close(websocket::close_code::normal, net::use_awaitable), kReadLimit);
}
