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
#include "metrics/service.hpp"
#include "stop.hpp"

namespace varrow::api {
namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);

// The stream reports these when it was closed under a write (by the client's
// Close, by a read failure, or by dropping the connection), not when a send
// itself failed.
bool closed_under_write(const error_code& ec) {
  return ec == net::error::operation_aborted || ec == websocket::error::closed;
}

// A registered client. Everything here runs on the socket's strand: the
// connection task reads, the writer sends what the outbox holds with one write
// in flight, and a drop closes the socket under both.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::string peer_address) : ws(std::move(socket)), peer(std::move(peer_address)) {}

  // Ends whatever is pending on the stream; the reader and the writer then finish.
  void close() {
    error_code ignored;
    ws.next_layer().close(ignored);
  }

  // Sends the next queued message, if any; otherwise the outbox marks the
  // writer idle and its next offer wakes it here again. Once the service is
  // exiting, the queue is written out and then the close frame.
  void write_next() {
    if (reading_done || in_flight_) return;
    auto message = outbox->take();
    if (!message) {
      if (closing_ && !close_sent_) send_close();
      return;
    }
    in_flight_ = std::move(*message);
    ws.async_write(net::buffer(*in_flight_),
                   [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_written(ec); });
  }

  // The service is exiting: the client gets what is queued, then a close
  // frame ("going away"), and the exit waits for it through `exit_hold_`.
  void begin_close() {
    if (closing_ || reading_done) return;
    closing_ = true;
    exit_hold_ = StopSource::Hold(process_stop());
    write_next();
  }

  websocket::stream<tcp::socket> ws;
  const std::string peer;
  std::shared_ptr<Outbox> outbox;
  StopSource::Registration exiting;
  // Set once the client has gone; a failed write after that is no news.
  bool reading_done = false;

 private:
  void on_written(const error_code& ec) {
    in_flight_.reset();
    if (!ec) {
      write_next();
      return;
    }
    // A stream whose write failed is unusable: the client is dropped, reported once.
    if (outbox->mark_dropped() && !reading_done && !closed_under_write(ec)) log_send_failure(peer, ec.message());
    close();
  }

  void send_close() {
    close_sent_ = true;
    ws.async_close(websocket::close_code::going_away,
                   [self = shared_from_this()](const error_code&) { self->exit_hold_.reset(); });
  }

  Message in_flight_;  // the text being written, kept alive until the write completes
  bool closing_ = false;
  bool close_sent_ = false;
  StopSource::Hold exit_hold_;
};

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

  // The outbox reaches the connection only through its strand, and only while
  // the connection lives.
  const auto strand = connection->ws.get_executor();
  const std::weak_ptr<Connection> weak = connection;
  auto wake_writer = [weak, strand] {
    net::post(strand, [weak] {
      if (auto alive = weak.lock()) alive->write_next();
    });
  };
  auto drop_connection = [weak, strand] {
    net::post(strand, [weak] {
      if (auto alive = weak.lock()) alive->close();
    });
  };
  connection->outbox = std::make_shared<Outbox>(peer, std::move(wake_writer), std::move(drop_connection));

  connection->exiting = process_stop().on_exit([weak, strand] {
    net::post(strand, [weak] {
      if (auto alive = weak.lock()) alive->begin_close();
    });
  });

  log::info(kLogTarget, "Registering connection...");
  registry->insert(connection->outbox);
  metrics::service().ws_clients.add();
  log::info(kLogTarget, "Registered");

  co_await discard_incoming(connection);

  connection->reading_done = true;
  registry->remove(*connection->outbox);
  metrics::service().ws_clients.sub();
  connection->close();
}

}  // namespace varrow::api
