// The live feed's gathering socket over real loopback sockets, on one
// io_context driven by the test thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "feed/gathering_socket.hpp"
#include "feed/text_frame.hpp"
#include "support/async.hpp"

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using varrow::feed::GatheringSocket;
using varrow::feed::TextFrameHeader;
using varrow::testing::run_until;
using varrow::testing::run_until_done;

namespace {

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);

// A connected pair on loopback: the gathering side and a plain peer.
struct Pair {
  net::io_context context;
  std::optional<GatheringSocket> gathering;
  tcp::socket peer{context};

  explicit Pair(int peer_receive_buffer = 0) {
    tcp::acceptor acceptor(context, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    if (peer_receive_buffer) {
      peer.open(tcp::v4());
      peer.set_option(net::socket_base::receive_buffer_size(peer_receive_buffer));
    }
    peer.connect(acceptor.local_endpoint());
    gathering.emplace(acceptor.accept());
  }

  std::size_t peer_has() {
    boost::system::error_code ec;
    return peer.available(ec);
  }
};

}  // namespace

// The connection's writer appends frames while the stream writes its own:
// appends alone send nothing (a batch goes out in one write), everything
// reaches the peer once, in the order it was given, and a drain completes
// only when all of it is in the socket.
TEST(GatheringSocket, AppendedAndWrittenBytesReachThePeerInOrderAndTheDrainFollowsThem) {
  Pair pair;
  pair.gathering->append("head;");
  pair.gathering->append("tail;");
  pair.context.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pair.peer_has(), 0u) << "an append went out before the batch was complete";

  int written = 0;
  std::string expected = "head;tail;";
  for (int i = 0; i < 100; ++i) {
    std::string piece = "piece " + std::to_string(i) + ";";
    expected += piece;
    if (i % 3 == 0) {
      net::async_write(*pair.gathering, net::buffer(piece), [&](boost::system::error_code ec, std::size_t n) {
        EXPECT_FALSE(ec);
        EXPECT_GT(n, 0u);
        ++written;
      });
    } else {
      pair.gathering->append(piece);
    }
    // Both copy: the caller's text may go at once.
    piece.assign(piece.size(), 'x');
  }
  bool drained = false;
  pair.gathering->async_drain([&](boost::system::error_code ec, std::size_t) {
    EXPECT_FALSE(ec);
    // On loopback, what the socket took is already the peer's to read.
    EXPECT_EQ(pair.peer_has(), expected.size());
    drained = true;
  });
  ASSERT_TRUE(run_until(pair.context, [&] { return drained && written == 34; }));
  std::string got(expected.size(), '\0');
  net::read(pair.peer, net::buffer(got));
  EXPECT_EQ(got, expected);
}

// A peer that reads nothing: the kernel's buffers fill, then the stream's
// write that passes the bound waits, and so does the writer's drain, which
// keeps what is not sent yet in the connection's outbox. Reading lets all of
// it through, in order.
TEST(GatheringSocket, AWriteOverTheBoundAndADrainWaitForAPeerThatDoesNotRead) {
  Pair pair(4096);
  pair.gathering->next_layer().set_option(net::socket_base::send_buffer_size(4096));
  bool drained = false;
  pair.gathering->append(std::string(256 * 1024, 'c'));
  pair.gathering->async_drain([&](boost::system::error_code ec, std::size_t) { drained = !ec; });

  const std::string chunk(16 * 1024, 'c');
  std::size_t done = 0;
  std::size_t issued = 0;
  std::function<void()> write_one = [&] {
    ++issued;
    net::async_write(*pair.gathering, net::buffer(chunk), [&](boost::system::error_code ec, std::size_t) {
      ASSERT_FALSE(ec);
      ++done;
      if (issued < 40) write_one();
    });
  };
  write_one();
  pair.context.run_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(drained) << "the drain completed although the peer read nothing";
  EXPECT_LT(done, issued) << "every write completed although the peer read nothing";
  EXPECT_EQ(issued, done + 1);
  const std::size_t stalled_at = done;

  const std::size_t total = 256 * 1024 + 40 * chunk.size();
  std::size_t read = 0;
  std::vector<char> scratch(64 * 1024);
  bool intact = true;
  pair.peer.non_blocking(true);
  ASSERT_TRUE(run_until(
      pair.context,
      [&] {
        boost::system::error_code ec;
        std::size_t n = pair.peer.read_some(net::buffer(scratch), ec);
        for (std::size_t i = 0; i < n; ++i) intact = intact && scratch[i] == 'c';
        read += n;
        return drained && done == 40 && read == total;
      },
      std::chrono::seconds(20)));
  EXPECT_GT(done, stalled_at);
  EXPECT_TRUE(intact);
}

TEST(GatheringSocket, AFailedSocketFailsTheWritesThatFollow) {
  Pair pair;
  pair.peer.close();
  std::optional<boost::system::error_code> last;
  int writes = 0;
  std::function<void()> write_one = [&] {
    ++writes;
    net::async_write(*pair.gathering, net::buffer(std::string(1000, 'x')),
                     [&](boost::system::error_code ec, std::size_t) {
                       if (ec) {
                         last = ec;
                       } else if (writes < 10000) {
                         write_one();
                       }
                     });
  };
  write_one();
  ASSERT_TRUE(run_until(pair.context, [&] { return last.has_value(); }));
  EXPECT_TRUE(*last);
  EXPECT_LT(writes, 10000);

  // What the writer appends then is dropped, and its drain reports the failure.
  pair.gathering->append("late");
  std::optional<boost::system::error_code> drained;
  pair.gathering->async_drain([&](boost::system::error_code ec, std::size_t) { drained = ec; });
  ASSERT_TRUE(run_until(pair.context, [&] { return drained.has_value(); }));
  EXPECT_EQ(*drained, *last);
}

// Under a WebSocket stream: frames the stream writes and frames appended
// with their own header (as the connection's writer does), of every length
// form, arrive as separate messages in order; a client's ping is answered;
// and a close after queued frames reaches the client after them.
TEST(GatheringSocket, UnderAWebSocketStreamFramesPingsAndTheCloseKeepTheirOrder) {
  net::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  websocket::stream<tcp::socket> client(context);
  client.next_layer().connect(acceptor.local_endpoint());
  websocket::stream<GatheringSocket> server(acceptor.accept());

  bool accepted = false;
  server.async_accept([&](boost::system::error_code ec) { accepted = !ec; });
  run_until_done(context, client.async_handshake("127.0.0.1", "/", net::use_awaitable));
  ASSERT_TRUE(run_until(context, [&] { return accepted; }));
  server.text(true);

  // Lengths at the edges of the header's three forms.
  const std::size_t sizes[] = {0, 1, 125, 126, 127, 65535, 65536, 70000};
  std::vector<std::string> sent;
  bool batch_done = false;
  net::co_spawn(
      context,
      [&]() -> net::awaitable<void> {
        int i = 0;
        for (std::size_t size : sizes) {
          for (bool appended : {true, false}) {
            std::string text = "record " + std::to_string(i++) + " ";
            text.resize(size, '.');  // cut or padded to exactly `size`
            sent.push_back(text);
            if (appended) {
              server.next_layer().append(TextFrameHeader(text.size()).view());
              server.next_layer().append(text);
            } else {
              co_await server.async_write(net::buffer(text), net::use_awaitable);
            }
          }
        }
        batch_done = true;
      },
      net::detached);
  // The server reads too, as the connection does: that answers pings and closes.
  bool server_read_ended = false;
  net::co_spawn(
      context,
      [&]() -> net::awaitable<void> {
        boost::beast::flat_buffer buffer;
        auto [ec, n] = co_await server.async_read(buffer, kAsTuple);
        server_read_ended = true;
      },
      net::detached);
  ASSERT_TRUE(run_until(context, [&] { return batch_done; }));

  std::vector<std::string> got = run_until_done(context, [&]() -> net::awaitable<std::vector<std::string>> {
    std::vector<std::string> messages;
    boost::beast::flat_buffer buffer;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      co_await client.async_read(buffer, net::use_awaitable);
      EXPECT_TRUE(client.got_text());
      messages.push_back(boost::beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
    }
    co_return messages;
  }());
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].size(), sent[i].size()) << "message " << i;
    EXPECT_EQ(got[i], sent[i]) << "message " << i;
  }

  // A ping is answered: the client's read sees the pong through its control callback.
  bool ponged = false;
  client.control_callback([&](websocket::frame_type kind, boost::beast::string_view) {
    if (kind == websocket::frame_type::pong) ponged = true;
  });
  run_until_done(context, client.async_ping({}, net::use_awaitable));
  // Then the server sends one more frame and closes: the client reads the frame, then the close.
  bool closed = false;
  net::co_spawn(
      context,
      [&]() -> net::awaitable<void> {
        server.next_layer().append(TextFrameHeader(4).view());
        server.next_layer().append("last");
        auto [ec] = co_await server.async_close(websocket::close_code::going_away, kAsTuple);
        closed = !ec;
      },
      net::detached);
  auto tail = run_until_done(context, [&]() -> net::awaitable<std::pair<std::string, boost::system::error_code>> {
    boost::beast::flat_buffer buffer;
    co_await client.async_read(buffer, net::use_awaitable);
    std::string last = boost::beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    auto [ec, n] = co_await client.async_read(buffer, kAsTuple);
    co_return std::make_pair(last, ec);
  }());
  EXPECT_TRUE(ponged);
  EXPECT_EQ(tail.first, "last");
  EXPECT_EQ(tail.second, websocket::error::closed);
  EXPECT_EQ(client.reason().code, websocket::close_code::going_away);
  ASSERT_TRUE(run_until(context, [&] { return closed && server_read_ended; }));
}
