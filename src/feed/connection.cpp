#include "feed/connection.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "auth/credentials.hpp"
#include "feed/filter.hpp"
#include "feed/gathering_socket.hpp"
#include "feed/text_frame.hpp"
#include "filter/query_string.hpp"
#include "log/log.hpp"
#include "metrics/service.hpp"
#include "platform/fatal.hpp"
#include "platform/listen.hpp"
#include "platform/net.hpp"
#include "platform/spawn.hpp"
#include "platform/stop.hpp"
#include "tls/server_context.hpp"

namespace varrow::feed {
namespace {

namespace websocket = boost::beast::websocket;
namespace beast_http = boost::beast::http;
using tcp = net::ip::tcp;
using TlsStream = net::ssl::stream<tcp::socket>;
using boost::system::error_code;

// The longest a client may take over its TLS handshake.
constexpr auto kTlsHandshakeTime = std::chrono::seconds(10);

// The stream reports these when it was closed under a write (by the client's
// Close, by a read failure, or by dropping the connection), not when a send
// itself failed.
bool closed_under_write(const error_code& ec) {
  return ec == net::error::operation_aborted || ec == websocket::error::closed;
}

// A registered client. Everything here runs on the socket's strand: the
// connection task reads, the writer sends what the outbox holds with one
// batch in flight, and a drop closes the socket under both.
//
// The writer frames live records itself rather than through the stream:
// every message it sends is a whole unmasked text frame, written into the
// gathering socket in one piece, so it cannot split a frame the stream writes
// (a replayed record, a pong, the close frame), and one batch costs one
// completion instead of one per record. It stops once the stream is closing.
template <class Socket>
class Connection : public std::enable_shared_from_this<Connection<Socket>> {
 public:
  Connection(Socket socket, std::string peer_address) : ws(std::move(socket)), peer(std::move(peer_address)) {}

  // The stream the upgrade request is read from and a refusal written to.
  Socket& stream() { return ws.next_layer().next_layer(); }

  // Ends whatever is pending on the stream; the reader and the writer then finish.
  void close() {
    error_code ignored;
    ws.next_layer().close(ignored);
  }

  // Sends the next batch of queued messages, if any; otherwise the outbox
  // marks the writer idle and its next offer wakes it here again. Once the
  // service is exiting, the queue is written out and then the close frame.
  void write_next() {
    if (reading_done || writing_ || close_sent_ || !ws.is_open()) return;
    if (!outbox->take(batch_, BasicGatheringSocket<Socket>::kBound)) {
      if (closing_) send_close();
      return;
    }
    auto& socket = ws.next_layer();
    for (const Message& message : batch_) {
      socket.append(TextFrameHeader(message->size()).view());
      socket.append(*message);
    }
    batch_.clear();
    writing_ = true;
    socket.async_drain([self = this->shared_from_this()](const error_code& ec, std::size_t) { self->on_written(ec); });
  }

  // The service is exiting: the client gets what is queued, then a close
  // frame ("going away"), and the exit waits for it through `exit_hold_`.
  void begin_close() {
    if (closing_ || reading_done) return;
    closing_ = true;
    exit_hold_ = StopSource::Hold(process_stop());
    write_next();
  }

  // A stream whose write failed is unusable: the client is dropped, and
  // reported once, unless the write failed because it had gone already.
  void drop_after_failed_write(const error_code& ec) {
    if (outbox->mark_dropped() && !reading_done && !closed_under_write(ec)) log_send_failure(peer, ec.message());
    close();
  }

  websocket::stream<BasicGatheringSocket<Socket>> ws;
  const std::string peer;
  // A TLS connection keeps the context it was accepted with, and the
  // verified certificate's name, if any.
  std::shared_ptr<const void> tls_context;
  std::string certificate_name;
  std::shared_ptr<Outbox> outbox;
  StopSource::Registration exiting;
  // Set once the client has gone; a failed write after that is no news.
  bool reading_done = false;

 private:
  void on_written(const error_code& ec) {
    writing_ = false;
    if (!ec) {
      write_next();
      return;
    }
    drop_after_failed_write(ec);
  }

  void send_close() {
    close_sent_ = true;
    ws.async_close(websocket::close_code::going_away,
                   [self = this->shared_from_this()](const error_code&) { self->exit_hold_.reset(); });
  }

  std::vector<Message> batch_;  // reused: only its texts' owners come and go
  bool writing_ = false;
  bool closing_ = false;
  bool close_sent_ = false;
  StopSource::Hold exit_hold_;
};

// Stored records are fetched a page at a time, so a replay holds one page in
// memory and a pooled connection only while it is fetched.
constexpr std::size_t kReplayPage = 500;

// What a connection's query string asked for.
struct Wish {
  FeedFilterHandle filter;  // null: every record
  std::optional<std::int64_t> after_id;
};

Result<Wish, std::string> read_wish(std::string_view target, bool can_replay) {
  const auto question = target.find('?');
  const std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  auto decoded = filter::FeedQuery::decode(query);
  if (!decoded) return Result<Wish, std::string>(boost::system::in_place_error, std::move(decoded.error()));
  const auto after_id = decoded->after_id;
  auto wanted = filter::to_filter(std::move(*decoded));
  if (!wanted) return Result<Wish, std::string>(boost::system::in_place_error, std::move(wanted.error()));
  auto filter = FeedFilter::make(std::move(*wanted));
  if (!filter) return Result<Wish, std::string>(boost::system::in_place_error, std::move(filter.error()));
  if (after_id && !can_replay) {
    return Result<Wish, std::string>(boost::system::in_place_error, std::string("`after_id`: no store to replay from"));
  }
  return Wish{std::move(*filter), after_id};
}

// What a close reason may hold.
constexpr std::size_t kMaxCloseReason = 123;

// `text` cut to `max` bytes at a character boundary.
std::string cut_text(std::string text, std::size_t max = kMaxCloseReason) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// A replay that ends early ends its reason with where to resume: the id of
// the last record the client got, or the one it asked to start after. That
// part is kept whole; only `what` is cut to fit.
std::string resume_reason(std::string what, std::int64_t last) {
  const std::string resume = fmt::format("; resume with after_id={}", last);
  return cut_text(std::move(what), kMaxCloseReason - resume.size()) + resume;
}

template <class Socket>
net::awaitable<void> close_with(const std::shared_ptr<Connection<Socket>>& connection, std::uint16_t code,
                                std::string reason) {
  connection->outbox->mark_dropped();
  websocket::close_reason close(code);
  close.reason = cut_text(std::move(reason));
  // NOLINTNEXTLINE(bugprone-use-after-move): clang-tidy 14 takes a co_await for a use of the coroutine's parameters.
  auto [ec] = co_await connection->ws.async_close(close, use_tuple);
  if (ec) connection->close();
}

// Where the replay of an ordered feed ends: what the feed had offered when
// the client registered, or later. Everything up to there is in the store
// for good, and every record above it is offered to the client live. Unset
// only until the feed has learned where the store stands, at start-up.
template <class Socket>
net::awaitable<std::optional<std::int64_t>> replay_bound(const Connection<Socket>& connection,
                                                         const ConnectionRegistry& registry) {
  if (!registry.ordered_feed()) co_return std::nullopt;
  net::steady_timer pause(co_await net::this_coro::executor);
  for (;;) {
    if (auto through = registry.offered_through()) co_return through;
    if (connection.reading_done) co_return 0;
    pause.expires_after(std::chrono::milliseconds(20));
    (void)co_await pause.async_wait(use_tuple);
  }
}

// Sends the stored records after `after_id` that pass the client's filter,
// oldest first, then lets the live ones through. The client was registered
// (held) before the first page was read, so a record stored meanwhile is
// either in a page or offered afterwards, and the copies of replayed records
// are skipped on release and after: none is missed and none sent twice.
//
// Where several instances share the feed, ids do not become visible in
// order: the replay then stops at what the feed had offered (see
// replay_bound), above which a record that commits late still comes live.
template <class Socket>
net::awaitable<void> replay_stored(std::shared_ptr<Connection<Socket>> connection, db::PoolHandle pool,
                                   RegistryHandle registry, FeedFilterHandle filter, std::int64_t after_id) {
  static const filter::LogFilter kEverything;
  const filter::LogFilter& wanted = filter ? filter->filter() : kEverything;
  const std::optional<std::int64_t> bound = co_await replay_bound(*connection, *registry);
  if (bound && *bound <= after_id) {
    connection->outbox->release(after_id);
    co_return;
  }

  std::int64_t last = after_id;
  std::size_t sent = 0;
  bool reached_bound = false;
  for (;;) {
    // One more than may still be sent, to learn whether the limit is passed.
    const std::size_t want = std::min(kReplayPage, kReplayLimit - sent + 1);
    std::vector<LogRecord> page;
    {
      // A page that cannot be read (no connection, a statement past the
      // query limit) ends this client alone, told where to resume.
      auto lease = co_await pool->get();
      if (!lease) {
        log::warn(kLogTarget, "Could not replay stored records to {}: no database connection", connection->peer);
        co_await close_with(connection, websocket::close_code::internal_error,
                            resume_reason("could not replay stored records", last));
        co_return;
      }
      auto records = co_await (*lease)->get_logs_after(last, wanted, static_cast<std::int64_t>(want));
      if (!records) {
        log::warn(kLogTarget, "Could not replay stored records to {}: {}", connection->peer, records.error().display());
        co_await close_with(
            connection, websocket::close_code::internal_error,
            resume_reason(fmt::format("could not replay stored records: {}", records.error().display()), last));
        co_return;
      }
      page = std::move(*records);
    }

    for (const auto& record : page) {
      if (connection->reading_done) co_return;
      if (bound && record.id > *bound) {
        reached_bound = true;
        break;
      }
      if (sent == kReplayLimit) {
        co_await close_with(connection, kReplayLimitCloseCode,
                            resume_reason(fmt::format("more than {} stored records to replay", kReplayLimit), last));
        co_return;
      }
      std::string text;
      record.write_json(text);
      auto [ec, written] = co_await connection->ws.async_write(net::buffer(text), use_tuple);
      if (ec) {
        connection->drop_after_failed_write(ec);
        co_return;
      }
      last = record.id;
      ++sent;
    }
    if (reached_bound || page.size() < want) break;
  }
  // Up to the bound the client has everything, sent or filtered out.
  connection->outbox->release(bound ? std::max(last, *bound) : last);
}

// Answers an upgrade request that is refused; nothing is registered.
template <class Stream>
net::awaitable<void> refuse(Stream& socket, unsigned version, std::string body = {}, unsigned status = 400,
                            std::string_view www_authenticate = {}) {
  beast_http::response<beast_http::string_body> response{static_cast<beast_http::status>(status), version};
  if (!www_authenticate.empty()) response.set(beast_http::field::www_authenticate, www_authenticate);
  if (status != 400) response.set(beast_http::field::content_type, "application/json");
  response.body() = std::move(body);
  response.keep_alive(false);
  response.prepare_payload();
  // NOLINTNEXTLINE(bugprone-use-after-move): clang-tidy 14 takes a co_await for a use of the coroutine's parameters.
  co_await beast_http::async_write(socket, response, use_tuple);
  error_code ignored;
  socket.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
}

// Whether `key` is the base64 form of 16 bytes, as an opening handshake's
// key must be: 21 digits, a 22nd that carries two bits only (its four low
// ones zero, as every encoder writes it), then "==".
bool is_websocket_key(std::string_view key) {
  constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  constexpr std::string_view kLastDigits = "AQgw";
  if (key.size() != 24 || !key.ends_with("==")) return false;
  for (std::size_t i = 0; i < 21; ++i) {
    if (kDigits.find(key[i]) == std::string_view::npos) return false;
  }
  return kLastDigits.find(key[21]) != std::string_view::npos;
}

// The values of every field `name` of `request`, at most `N` of them.
template <std::size_t N>
std::size_t field_values(const beast_http::request<beast_http::empty_body>& request, beast_http::field name,
                         std::array<std::string_view, N>& values) {
  std::size_t count = 0;
  for (auto [at, end] = request.equal_range(name); at != end && count < N; ++at) {
    const auto value = at->value();
    values[count++] = std::string_view(value.data(), value.size());
  }
  return count;
}

// A browser cannot set Authorization on a WebSocket: it offers its token as
// a subprotocol instead. Authorization wins when both are sent.
auth::Offered offered_credential(const beast_http::request<beast_http::empty_body>& request,
                                 const auth::ProtocolOffer& protocols) {
  std::array<std::string_view, 2> values;
  const std::size_t count = field_values(request, beast_http::field::authorization, values);
  if (count > 0) return auth::from_authorization(std::span(values.data(), count));
  return protocols.credential;
}

// Reads and discards until Close, a read failure or the end of the stream.
// A fixed buffer: nothing a client sends is kept.
template <class Socket>
net::awaitable<void> discard_incoming(std::shared_ptr<Connection<Socket>> connection) {
  std::array<char, 4096> scratch{};
  for (;;) {
    auto [ec, n] = co_await connection->ws.async_read_some(net::buffer(scratch), use_tuple);
    if (ec) co_return;
  }
}

// The client once its connection is open (and its TLS handshake done): the
// upgrade, the registration, and the records until it goes.
template <class Socket>
net::awaitable<void> serve_client(std::shared_ptr<Connection<Socket>> connection, RegistryHandle registry,
                                  db::PoolHandle pool, auth::GateHandle gate) {
  const std::string& peer = connection->peer;
  // The upgrade request is read here, not by the handshake, so that its
  // query string can be looked at before the connection is accepted. A
  // request that is no upgrade still fails the handshake below.
  boost::beast::flat_buffer buffer;
  beast_http::request_parser<beast_http::empty_body> parser;
  auto [read_ec, read] = co_await beast_http::async_read(connection->stream(), buffer, parser, use_tuple);
  if (read_ec) {
    report_task_fault("Error during the websocket handshake occurred", read_ec.what());
    co_return;
  }
  const auto& request = parser.get();
  Wish wish;
  auth::ProtocolOffer protocols;
  if (websocket::is_upgrade(request)) {
    // The library takes any key of up to 24 characters and answers 101; a
    // key that no client could have sent fails the handshake like any other
    // malformed upgrade, answered 400.
    const auto key = request.find(beast_http::field::sec_websocket_key);
    if (key != request.end() && !is_websocket_key(std::string_view(key->value().data(), key->value().size()))) {
      const error_code bad_key = websocket::error::bad_sec_key;
      // Reported before the answer, so the report comes first in every case.
      report_task_fault("Error during the websocket handshake occurred", bad_key.what());
      co_await refuse(connection->stream(), request.version(), bad_key.message());
      co_return;
    }
    std::array<std::string_view, 8> offered_protocols;
    const std::size_t protocol_count =
        field_values(request, beast_http::field::sec_websocket_protocol, offered_protocols);
    protocols = auth::from_websocket_protocols(std::span(offered_protocols.data(), protocol_count));
    if (gate && gate->enabled()) {
      const auto verdict = gate->check(offered_credential(request, protocols), connection->certificate_name,
                                       auth::Scope::Read, {"feed", peer});
      if (!verdict.allowed) {
        auto answer = auth::refusal_answer(verdict, auth::Scope::Read);
        co_await refuse(connection->stream(), request.version(), std::move(answer.body), answer.status,
                        answer.www_authenticate);
        co_return;
      }
    }
    auto asked = read_wish(std::string_view(request.target().data(), request.target().size()), pool != nullptr);
    if (!asked) {
      log::info(kLogTarget, "Refused WebSocket connection from {}: {}", peer, asked.error());
      co_await refuse(connection->stream(), request.version());
      co_return;
    }
    wish = std::move(*asked);
  }
  // The answer names only the feed's own protocol, never the one that
  // carried a token.
  if (protocols.offers_feed_protocol) {
    connection->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(beast_http::field::sec_websocket_protocol, auth::kFeedProtocol);
    }));
  }
  auto [handshake_ec] = co_await connection->ws.async_accept(request, use_tuple);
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
  const std::weak_ptr<Connection<Socket>> weak = connection;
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
  connection->outbox =
      std::make_shared<Outbox>(peer, std::move(wake_writer), std::move(drop_connection), OutboxLimits{}, wish.filter);
  // Live records wait behind the replay; holding before registering is what
  // leaves no gap between the two.
  if (wish.after_id) connection->outbox->hold(*wish.after_id);

  connection->exiting = process_stop().on_exit([weak, strand] {
    net::post(strand, [weak] {
      if (auto alive = weak.lock()) alive->begin_close();
    });
  });

  log::info(kLogTarget, "Registering connection...");
  registry->insert(connection->outbox);
  metrics::service().ws_clients.add();
  log::info(kLogTarget, "Registered");

  if (wish.after_id) {
    spawn_detached(strand, replay_stored(connection, pool, registry, wish.filter, *wish.after_id), "WebSocket replay");
  }

  co_await discard_incoming(connection);

  connection->reading_done = true;
  registry->remove(*connection->outbox);
  metrics::service().ws_clients.sub();
  connection->close();
}

}  // namespace

net::awaitable<void> accept_connection(tcp::socket socket, RegistryHandle registry, db::PoolHandle pool,
                                       auth::GateHandle gate, tls::ServerContextHandle tls) {
  error_code ec;
  const tcp::endpoint endpoint = socket.remote_endpoint(ec);
  if (ec) {
    report_task_fault("connected streams should have a peer address", ec.what());
    co_return;
  }
  // The form of every log line and of the registry's keys.
  std::string peer = endpoint_text(endpoint);
  log::info(kLogTarget, "Peer address: {}", peer);

  if (!tls) {
    co_await serve_client(std::make_shared<Connection<tcp::socket>>(std::move(socket), peer), std::move(registry),
                          std::move(pool), std::move(gate));
    co_return;
  }
  // Taken now and kept: a reload replaces the context for later clients only.
  const std::shared_ptr<tls::Context> context = tls->current();
  TlsStream stream(std::move(socket), *context);
  // A handshake that stops half-way, or plain HTTP sent to this port, ends
  // this connection alone and in bounded time.
  net::steady_timer timer(stream.get_executor(), kTlsHandshakeTime);
  auto [order, handshake_ec, timer_ec] =
      co_await net::experimental::make_parallel_group(stream.async_handshake(TlsStream::server, net::deferred),
                                                      timer.async_wait(net::deferred))
          .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
  if (order[0] == 1 || handshake_ec) {
    log::info(kLogTarget, "TLS handshake with {} failed: {}", peer,
              order[0] == 1 ? std::string("it did not end in time") : handshake_ec.message());
    co_return;
  }
  auto connection = std::make_shared<Connection<TlsStream>>(std::move(stream), peer);
  connection->certificate_name = tls::verified_peer_name(connection->stream().native_handle());
  connection->tls_context = context;
  co_await serve_client(std::move(connection), std::move(registry), std::move(pool), std::move(gate));
}

}  // namespace varrow::feed
