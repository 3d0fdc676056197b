#include "api/ws/connection.hpp"

#include <array>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "fatal.hpp"
#include "log.hpp"
#include "spawn.hpp"

namespace varrow::api {
namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);

// A registered client. The connection task reads and the writer writes on the
// socket's strand; the stream allows one of each in flight at a time.
struct Connection {
  Connection(tcp::socket socket, std::string peer_address) : ws(std::move(socket)), peer(std::move(peer_address)) {}

  // Ends whatever is pending on the stream; the reader and the writer then finish.
  void close() {
    error_code ignored;
    ws.next_layer().close(ignored);
  }

  websocket::stream<tcp::socket> ws;
  const std::string peer;
  // Set once the client has gone; a failed write after that is no news.
  bool reading_done = false;
};

// The stream reports these when it was closed under a write (by the client's
// Close, by a read failure, or by dropping the connection), not when a send
// itself failed.
bool closed_under_write(const error_code& ec) {
  return ec == net::error::operation_aborted || ec == websocket::error::closed;
}

net::awaitable<void> write_records(std::shared_ptr<Connection> connection, OutboxReader outbox) {
  while (auto message = co_await outbox.next()) {
    if (connection->reading_done || outbox.dropped()) co_return;
    auto [ec, written] = co_await connection->ws.async_write(net::buffer(**message), kAsTuple);
    if (!ec) continue;
    // A stream whose write failed is unusable: the client is dropped, reported once.
    if (outbox.mark_dropped() && !connection->reading_done && !closed_under_write(ec)) {
      log_send_failure(connection->peer, ec.message());
    }
    connection->close();
    co_return;
  }
}

// Reads and discards until Close, a read failure or the end of the stream.
// A fixed buffer: nothing a client sends is kept.
net::awaitable<void> discard_incoming(std::shared_ptr<Connection> connection) {
  std::array<char, 4096> scratch;
  for (;;) {
    auto [ec, n] = co_await connection->ws.async_read_some(net::buffer(scratch), kAsTuple);
    if (ec) co_return;
  }
}

}  // namespace

std::string peer_address_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

net::awaitable<void> accept_connection(tcp::socket socket, RegistryHandle registry) {
  error_code ec;
  const tcp::endpoint endpoint = socket.remote_endpoint(ec);
  if (ec) {
    report_task_fault("connected streams should have a peer address", ec.what());
    co_return;
  }
  std::string peer = peer_address_text(endpoint);
  log::info(kLogTarget, "Peer address: {}", peer);

  auto connection = std::make_shared<Connection>(std::move(socket), peer);
  auto [handshake_ec] = co_await connection->ws.async_accept(kAsTuple);
  if (handshake_ec) {
    report_task_fault("Error during the websocket handshake occurred", handshake_ec.what());
    co_return;
  }
  log::info(kLogTarget, "New WebSocket connection: {}", peer);

  // Each record goes out as one text frame.
  connection->ws.text(true);
  connection->ws.auto_fragment(false);

  const auto strand = connection->ws.get_executor();
  auto drop = [weak = std::weak_ptr<Connection>(connection), strand] {
    net::post(strand, [weak] {
      if (auto alive = weak.lock()) alive->close();
    });
  };
  auto [outbox, reader] = make_outbox(peer, std::move(drop));
  spawn_detached(strand, write_records(connection, std::move(reader)), "WebSocket writer of " + peer);

  log::info(kLogTarget, "Registering connection...");
  registry->insert(outbox);
  log::info(kLogTarget, "Registered");

  co_await discard_incoming(connection);

  connection->reading_done = true;
  registry->remove(*outbox);
  // The last reference to the outbox ends the writer once it has nothing left.
  outbox.reset();
  connection->close();
}

}  // namespace varrow::api
