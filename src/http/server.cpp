#include "http/server.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>

#include <fmt/compile.h>
#include <fmt/format.h>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/flat_stream.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/wire.hpp"
#include "log/log.hpp"
#include "platform/listen.hpp"
#include "platform/net.hpp"
#include "platform/runtime.hpp"
#include "platform/spawn.hpp"
#include "platform/stop.hpp"
#include "tls/server_context.hpp"

namespace varrow::http {

namespace beast = boost::beast;
namespace beast_http = beast::http;
using tcp = net::ip::tcp;
// Flattened: Asio's TLS stream encrypts one buffer per write, so a response's
// header and body would go out as several records and sends; gathered first,
// they go out as one.
using TlsStream = boost::beast::flat_stream<net::ssl::stream<tcp::socket>>;

struct Listener::Impl {
  tcp::acceptor acceptor;
  std::string address;
  tls::ServerContextHandle tls;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;
std::unique_ptr<Listener::Impl> Listener::release() && { return std::move(impl_); }

std::uint16_t Listener::port() const {
  boost::system::error_code ignored;
  return impl_->acceptor.local_endpoint(ignored).port();
}

const std::string& Listener::address() const { return impl_->address; }

namespace {

constexpr std::string_view kTarget = "varrow::http_server";
constexpr auto kAcceptPause = std::chrono::milliseconds(500);

struct HostPort {
  std::string host;
  std::string port;
};

// The port follows the last colon, so an IPv6 host may come bare or in brackets.
Result<HostPort, GenericError> split_address(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return GenericError(fmt::format("invalid listening address {}: no port", address));
  }
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

Method to_method(beast_http::verb verb) {
  switch (verb) {
    case beast_http::verb::get: return Method::Get;
    case beast_http::verb::head: return Method::Head;
    case beast_http::verb::post: return Method::Post;
    case beast_http::verb::put: return Method::Put;
    case beast_http::verb::delete_: return Method::Delete;
    case beast_http::verb::options: return Method::Options;
    case beast_http::verb::patch: return Method::Patch;
    case beast_http::verb::connect: return Method::Connect;
    case beast_http::verb::trace: return Method::Trace;
    default: return Method::Other;
  }
}

// The default request log. Fields are built only when the line passes the
// level filter: two lines per request are on the hot path.
void log_received(const Request& request) {
  if (!log::enabled(log::Level::Info)) return;
  const std::array fields{
      log::Field{"method", request.method_text},
      log::Field{"path", std::string(request.path())},
  };
  log::dispatch(log::Level::Info, kTarget, "<-- Request received", fields);
}

void log_sent(const Request& request, unsigned status, const std::string& failure,
              std::chrono::steady_clock::time_point started) {
  log::Level level = log::Level::Info;
  std::string_view message = "--> Response sent";
  if (status >= 500) {
    level = log::Level::Error;
    message = "Internal error --> Response sent";
  } else if (status >= 400) {
    level = log::Level::Warn;
    message = "Client error --> Response sent";
  }
  if (!log::enabled(level)) return;
  const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
  std::array fields{
      log::Field{"method", request.method_text},
      log::Field{"path", std::string(request.path())},
      log::Field{"status", fmt::format(FMT_COMPILE("{} {}"), status,
                                       beast_http::obsolete_reason(static_cast<beast_http::status>(status)))},
      log::Field{"elapsed", fmt::format(FMT_COMPILE("{:.3f}ms"), elapsed.count())},
      log::Field{"error", failure},
  };
  // The failure text belongs to error answers only.
  const std::size_t count = status >= 400 ? fields.size() : fields.size() - 1;
  log::dispatch(level, kTarget, message, std::span(fields.data(), count));
}

void log_connection_error(std::string failure, const std::string& peer) {
  if (!log::enabled(log::Level::Error)) return;
  const std::array fields{log::Field{"error", std::move(failure)}, log::Field{"peer", peer}};
  log::dispatch(log::Level::Error, kTarget, "HTTP connection error", fields);
}

// The peer leaving between two requests is the normal end of a connection.
bool is_clean_end(const boost::system::error_code& ec) {
  return ec == beast_http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset;
}

bool expects_continue(const beast_http::request<beast_http::string_body>& head) {
  return beast::iequals(head[beast_http::field::expect], "100-continue");
}

using Parser = beast_http::request_parser<beast_http::string_body>;
using Clock = std::chrono::steady_clock;

// The time limits of the connections of one thread, kept by a sweep of them
// every moment rather than by a timer per connection re-armed per request:
// moving a deadline is then a store, not a system call. A connection past its
// deadline has its socket's operations cancelled (they end with
// operation_aborted) and is marked, so that it knows the time ran out. The
// sweep runs on the thread of the connections it watches, whose context runs
// on that one thread.
class Deadlines final : public net::execution_context::service {
 public:
  struct Entry {
    Clock::time_point due = Clock::time_point::max();
    tcp::socket* socket = nullptr;
    bool passed = false;
    std::size_t index = 0;
  };

  static inline net::execution_context::id id;

  explicit Deadlines(net::execution_context& context) : service(context) {}

  void add(Entry& entry, const net::any_io_executor& executor, Clock::duration period) {
    entry.index = entries_.size();
    entries_.push_back(&entry);
    if (period < period_) period_ = period;
    if (!timer_) timer_.emplace(executor);
    if (!armed_) arm();
  }

  void remove(Entry& entry) {
    // After the shutdown, tasks destroyed with their context leave nothing.
    if (entry.index >= entries_.size() || entries_[entry.index] != &entry) return;
    Entry* last = entries_.back();
    entries_[entry.index] = last;
    last->index = entry.index;
    entries_.pop_back();
  }

 private:
  void shutdown() override {
    // The timer goes while the services it needs still run; connections
    // destroyed after this, with their context, find nothing to leave.
    entries_.clear();
    timer_.reset();
  }

  void arm() {
    armed_ = true;
    timer_->expires_after(period_);
    timer_->async_wait([this](const boost::system::error_code& ec) {
      armed_ = false;
      if (ec) return;
      sweep();
    });
  }

  void sweep() {
    if (entries_.empty()) return;  // the next connection arms it again
    const auto now = Clock::now();
    for (Entry* entry : entries_) {
      if (entry->due > now || entry->socket == nullptr) continue;
      // Again at every sweep while the deadline stays passed: an operation
      // whose completion was already queued escapes a cancel, and the one
      // the connection starts after it must not.
      entry->passed = true;
      boost::system::error_code ignored;
      entry->socket->cancel(ignored);
    }
    arm();
  }

  std::vector<Entry*> entries_;
  std::optional<net::steady_timer> timer_;
  Clock::duration period_ = std::chrono::seconds(1);
  bool armed_ = false;
};

// One connection's place among the deadlines of its thread, for as long as
// the connection is served.
class Watch {
 public:
  Watch(tcp::socket& socket, const Limits& limits) : deadlines_(deadlines_of(socket.get_executor())) {
    entry_.socket = &socket;
    deadlines_.add(entry_, socket.get_executor(), sweep_period(limits));
  }
  ~Watch() { deadlines_.remove(entry_); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // The socket whose operations a passed deadline cancels (TLS moves it).
  void watch(tcp::socket& socket) { entry_.socket = &socket; }
  void until(Clock::time_point due) {
    entry_.due = due;
    entry_.passed = false;
  }
  void within(Clock::duration limit) { until(Clock::now() + limit); }
  void clear() { until(Clock::time_point::max()); }
  // Whether the deadline set last passed before what was awaited ended.
  bool passed() const { return entry_.passed; }

 private:
  static Deadlines& deadlines_of(const net::any_io_executor& executor) {
    return net::use_service<Deadlines>(net::query(executor, net::execution::context));
  }
  // A quarter of the shortest limit, so that a limit is kept to within a
  // quarter of itself, and at most a second.
  static Clock::duration sweep_period(const Limits& limits) {
    const Clock::duration shortest = std::min(limits.head_time, limits.idle_time);
    return std::clamp<Clock::duration>(shortest / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
  }

  Deadlines& deadlines_;
  Deadlines::Entry entry_;
};

// The operations below read under the deadline `watch` holds; a passed
// deadline is reported as timed_out.

// Reads what has arrived of the next request into `buffer`. A read rather
// than a wait for readability: Asio re-arms the descriptor in epoll for every
// wait, a system call per request, while a read is simply queued.
template <class Stream>
net::awaitable<boost::system::error_code> read_next(Stream& socket, beast::flat_buffer& buffer, const Watch& watch) {
  constexpr std::size_t kReadSize = 4096;
  auto [read_error, size] = co_await socket.async_read_some(buffer.prepare(kReadSize), use_tuple);
  if (read_error && watch.passed()) co_return net::error::timed_out;
  buffer.commit(size);
  co_return read_error;
}

template <class Stream>
net::awaitable<boost::system::error_code> read_head(Stream& socket, beast::flat_buffer& buffer, Parser& parser,
                                                    const Watch& watch) {
  auto [read_error, size] = co_await beast_http::async_read_header(socket, buffer, parser, use_tuple);
  if (read_error && watch.passed()) co_return net::error::timed_out;
  co_return read_error;
}

// Ends a connection that the client may still be sending to (a body or head
// too large to read): closing with unread bytes would reset the connection
// and could destroy the answer before the client reads it. So the sending
// side is shut first and what still comes is read and dropped, for a moment
// and up to a bound.
// On a TLS connection the bytes still coming are dropped unread, records and
// all: nothing more is answered on it.
net::awaitable<void> close_lingering(tcp::socket& socket, Watch& watch) {
  constexpr auto kLinger = std::chrono::seconds(2);
  constexpr std::size_t kMostDropped = 1024 * 1024;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  watch.watch(socket);
  watch.within(kLinger);
  std::array<char, 16 * 1024> sink;
  for (std::size_t dropped = 0; dropped < kMostDropped;) {
    auto [read_error, n] = co_await socket.async_read_some(net::buffer(sink), use_tuple);
    if (read_error || n == 0) break;
    dropped += n;
  }
}

tcp::socket& lowest(tcp::socket& socket) { return socket; }
tcp::socket& lowest(TlsStream& stream) { return stream.next_layer().next_layer(); }

// The end of a connection the server closes after its answer: the client
// reads end of stream after everything sent. TLS first says so in a
// close_notify; a client that does not answer it is not waited for long.
net::awaitable<void> end_connection(tcp::socket& socket, Watch&) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_return;
}

net::awaitable<void> end_connection(TlsStream& stream, Watch& watch) {
  constexpr auto kCloseNotifyWait = std::chrono::seconds(2);
  watch.within(kCloseNotifyWait);
  co_await stream.next_layer().async_shutdown(use_tuple);
  boost::system::error_code ignored;
  lowest(stream).shutdown(tcp::socket::shutdown_send, ignored);
}

void log_closed(std::string_view why, const std::string& peer) {
  if (!log::enabled(log::Level::Debug)) return;
  const std::array fields{log::Field{"peer", peer}};
  log::dispatch(log::Level::Debug, kTarget, why, fields);
}

using Head = beast_http::request<beast_http::string_body>;

// Fills `request` from a head, reusing the room its texts have from the
// connection's previous request.
void read_request(const Head& head, Request& request) {
  request.method = to_method(head.method());
  const auto method = head.method_string();
  request.method_text.assign(method.data(), method.size());
  const auto target = head.target();
  request.target.assign(target.data(), target.size());
  std::size_t count = 0;
  for (const auto& field : head) {
    const auto name = field.name_string();
    const auto value = field.value();
    if (count == request.headers.size()) request.headers.emplace_back();
    request.headers[count].name.assign(name.data(), name.size());
    request.headers[count].value.assign(value.data(), value.size());
    ++count;
  }
  request.headers.resize(count);
  request.body.clear();
  request.body_error.reset();
}

// Checks the credential of a request the guard covers; nothing when it passes.
std::optional<auth::RefusalAnswer> check_credential(const Guard& guard, const Head& head,
                                                    std::string_view certificate_name, const std::string& peer) {
  // Two are as malformed as twenty: the rest are not looked at.
  std::array<std::string_view, 2> values;
  std::size_t count = 0;
  for (auto [at, end] = head.equal_range(beast_http::field::authorization); at != end && count < values.size(); ++at) {
    const auto value = at->value();
    values[count++] = std::string_view(value.data(), value.size());
  }
  const auth::Offered offered = auth::from_authorization(std::span(values.data(), count));
  const auth::Verdict verdict = guard.gate->check(offered, certificate_name, guard.scope, {guard.listener, peer});
  if (verdict.allowed) return std::nullopt;
  return auth::refusal_answer(verdict, guard.scope);
}

Reply refusal_reply(auth::RefusalAnswer refused) {
  auto reply = Reply::error(refused.status, "refused: no valid credential for this listener");
  if (!refused.www_authenticate.empty()) {
    reply.response.append_header("WWW-Authenticate", std::move(refused.www_authenticate));
  }
  reply.response.append_header("Content-Type", "application/json");
  reply.response.append_header("Cache-Control", "no-store");
  reply.response.body = std::move(refused.body);
  return reply;
}

// Runs the handler; an exception from it becomes a 500 answer for this request
// instead of the end of the connection's task.
net::awaitable<Reply> dispatch(const Routes& routes, Request& request) {
  const Handler* handler = routes.find(request.method, request.path());
  if (handler == nullptr) co_return Reply::with_status(405);
  try {
    co_return co_await (*handler)(request);
  } catch (const std::exception& e) {
    co_return Reply::error(500, e.what());
  }
}

// Whether `buffer` holds the whole of the next request (head and body), so
// that serving it reads nothing from the socket: only then may the answers
// before it wait to go out with its own. Parsed apart, by the rules the
// connection's parser reads with.
bool holds_whole_request(const beast::flat_buffer& buffer, std::uint32_t head_bytes) {
  if (buffer.size() == 0) return false;
  Parser trial;
  trial.header_limit(head_bytes);
  trial.body_limit(boost::none);
  trial.eager(true);
  const auto data = buffer.data();
  const auto* bytes = static_cast<const char*>(data.data());
  std::size_t used = 0;
  while (!trial.is_done()) {
    boost::system::error_code ec;
    const std::size_t n = trial.put(net::buffer(bytes + used, data.size() - used), ec);
    if (ec || n == 0) return false;
    used += n;
  }
  return true;
}

// Answers held back for pipelined requests are sent together, up to this.
constexpr std::size_t kMostHeld = 64 * 1024;

// One connection: requests are read and answered one after the other until
// the peer closes, asks to close, or the exchange fails. `certificate_name`
// is the verified client certificate's, if any.
template <class Stream>
net::awaitable<void> serve_exchanges(Stream& socket, const std::string& peer, const std::string& certificate_name,
                                     const std::shared_ptr<const Routes>& routes, const Limits& limits, Watch& watch) {
  beast::flat_buffer buffer;
  // The head of an answer that is not prepared; its room is kept from one answer to the next.
  std::string out;
  // Answers to pipelined requests not yet sent: they go out with a later
  // answer in one write, before anything else is written.
  std::string held;
  const auto head_bytes = static_cast<std::uint32_t>(std::min<std::size_t>(limits.head_bytes, UINT32_MAX));
  // Kept from one request to the next, so that its texts keep their room.
  Request request;
  for (bool first = true;; first = false) {
    Parser parser;
    parser.header_limit(head_bytes);
    // The body limit is settled per route once the head is known; the
    // parser's default of 1 MiB would refuse larger log requests.
    parser.body_limit(boost::none);
    // A kept-alive connection waits for its next request only so long; the
    // head then has its own time from its first byte. Bytes already read
    // belong to the next request, which has begun.
    if (!first && buffer.size() == 0) {
      watch.within(limits.idle_time);
      auto idle_error = co_await read_next(socket, buffer, watch);
      if (idle_error == net::error::timed_out) {
        log_closed("Closing an idle connection", peer);
        co_return;
      }
      if (idle_error) {
        if (!is_clean_end(idle_error)) log_connection_error(idle_error.message(), peer);
        co_return;
      }
    }
    watch.within(limits.head_time);
    auto head_error = co_await read_head(socket, buffer, parser, watch);
    // The body, the handler and the answer take what they take, as before.
    watch.clear();
    if (head_error == net::error::timed_out) {
      log_closed("Closing a connection whose request head did not arrive in time", peer);
      co_return;
    }
    if (head_error == beast_http::error::header_limit) {
      request.method_text = std::string(parser.get().method_string());
      request.target = std::string(parser.get().target());
      Response answer{431, {}, {}};
      routes->finish(answer);
      out.clear();
      append_head(out, answer.status, answer.headers, Framing{11, false, 0});
      const auto started = std::chrono::steady_clock::now();
      const std::array<net::const_buffer, 2> wire{net::buffer(held), net::buffer(out)};
      auto [write_error, written] = co_await net::async_write(socket, wire, use_tuple);
      if (write_error) {
        log_connection_error(write_error.message(), peer);
        co_return;
      }
      if (routes->request_log()) log_sent(request, answer.status, "request head too large", started);
      co_await close_lingering(lowest(socket), watch);
      co_return;
    }
    if (head_error) {
      if (parser.got_some() || !is_clean_end(head_error)) log_connection_error(head_error.message(), peer);
      // Only a head the trial read as whole lets answers wait, so none
      // should be held here; if some are, they are still owed.
      if (!held.empty()) co_await net::async_write(socket, net::buffer(held), use_tuple);
      co_return;
    }
    const auto started = std::chrono::steady_clock::now();
    auto& head = parser.get();
    read_request(head, request);
    const unsigned version = head.version();
    const bool keep_alive = head.keep_alive();
    if (routes->request_log()) log_received(request);

    // Checked before the body is read: a refused client gets no more of its
    // body read than a route that takes none.
    std::optional<auth::RefusalAnswer> refused;
    if (const Guard* guard = routes->guard(); guard != nullptr && !routes->open(request.method, request.path())) {
      refused = check_credential(*guard, head, certificate_name, peer);
    }

    // A route that takes no body reads a small one at most; a larger one is
    // left unread and the connection closed after the answer.
    bool oversized = false;
    if (!parser.is_done() && (refused || routes->body(request.method, request.path()) == Body::Small)) {
      const auto length = parser.content_length();
      if (length && *length > limits.small_body_bytes) {
        oversized = true;
      } else {
        parser.body_limit(limits.small_body_bytes);
      }
    }
    if (!parser.is_done() && !oversized) {
      if (expects_continue(head)) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        const std::array<net::const_buffer, 2> wire{net::buffer(held), net::buffer(kContinue)};
        auto [ec, n] = co_await net::async_write(socket, wire, use_tuple);
        if (ec) {
          log_connection_error(ec.message(), peer);
          co_return;
        }
        held.clear();
      }
      auto [body_error, body_size] = co_await beast_http::async_read(socket, buffer, parser, use_tuple);
      if (body_error == beast_http::error::body_limit) {
        oversized = true;
      } else if (body_error) {
        request.body_error = body_error.message();
      }
    }
    if (!oversized) request.body = std::move(parser.get().body());

    // Not a conditional expression: GCC 12 destroys the result of a
    // co_await in one of its branches too early.
    Reply reply;
    if (refused) {
      reply = refusal_reply(std::move(*refused));
    } else {
      reply = co_await dispatch(*routes, request);
    }
    // After a broken or unread body the stream holds no request boundary any more.
    const bool closing = !keep_alive || request.body_error.has_value() || oversized;
    const Response& answer = reply.response;
    const std::string* answer_head = nullptr;
    if (version == 11 && !closing && answer.headers.empty() && answer.body.empty()) {
      answer_head = routes->prepared_head(answer.status);
    }
    if (answer_head == nullptr) {
      routes->finish(reply.response);
      out.clear();
      // A HEAD answer announces the length of the body it leaves out.
      append_head(out, answer.status, answer.headers, Framing{version, !closing, answer.body.size()});
      answer_head = &out;
    }
    const auto body = request.method != Method::Head ? net::buffer(answer.body) : net::const_buffer();
    // The next request came with this one (pipelined) and is here whole:
    // this answer waits to go out with the next, one write for both.
    if (!closing && held.size() + answer_head->size() + body.size() <= kMostHeld &&
        holds_whole_request(buffer, head_bytes)) {
      held.append(*answer_head);
      held.append(static_cast<const char*>(body.data()), body.size());
      if (routes->request_log()) log_sent(request, reply.response.status, reply.failure, started);
      continue;
    }
    const std::array<net::const_buffer, 3> wire{net::buffer(held), net::buffer(*answer_head), body};
    auto [write_error, written] = co_await net::async_write(socket, wire, use_tuple);
    if (write_error) {
      log_connection_error(write_error.message(), peer);
      co_return;
    }
    held.clear();
    if (routes->request_log()) log_sent(request, reply.response.status, reply.failure, started);
    if (oversized) {
      log_closed("Closing a connection after a body too large to read", peer);
      co_await close_lingering(lowest(socket), watch);
      co_return;
    }
    if (request.body_error) {
      log_connection_error(*request.body_error, peer);
      co_return;
    }
    if (closing) {
      co_await end_connection(socket, watch);
      co_return;
    }
  }
}

net::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Routes> routes, Limits limits,
                                      tls::ServerContextHandle tls) {
  boost::system::error_code ignored;
  const std::string peer = endpoint_text(socket.remote_endpoint(ignored));
  Watch watch(socket, limits);
  if (!tls) {
    co_await serve_exchanges(socket, peer, std::string(), routes, limits, watch);
    co_return;
  }
  // Taken now and kept: a reload replaces the context for later connections only.
  const std::shared_ptr<tls::Context> context = tls->current();
  TlsStream stream(std::move(socket), *context);
  watch.watch(lowest(stream));
  // A handshake has the time of a request head; one that stops half-way, or
  // plain HTTP sent to this port, ends this connection alone.
  watch.within(limits.head_time);
  auto [handshake_error] = co_await stream.next_layer().async_handshake(net::ssl::stream_base::server, use_tuple);
  if (handshake_error || watch.passed()) {
    log_closed("Closing a connection whose TLS handshake failed or did not end in time", peer);
    co_return;
  }
  SSL* const ssl = stream.next_layer().native_handle();
  co_await serve_exchanges(stream, peer, tls::verified_peer_name(ssl), routes, limits, watch);
  // A client that ended with its close_notify, or stopped sending, gets ours
  // unless it was sent already: without it TLS clients report a truncation.
  if ((SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) == 0) co_await end_connection(stream, watch);
}

}  // namespace

net::awaitable<Result<Listener, GenericError>> listen(std::string address, tls::ServerContextHandle tls) {
  auto parts = split_address(address);
  if (!parts) co_return parts.error();
  auto acceptor = co_await bind_listening(std::move(parts->host), std::move(parts->port));
  if (!acceptor) co_return acceptor.error();
  boost::system::error_code ignored;
  auto bound = endpoint_text(acceptor->local_endpoint(ignored));
  log::info(kTarget, "Server listening on {}{}", bound, tls ? " (TLS)" : "");
  co_return Listener(
      std::make_unique<Listener::Impl>(Listener::Impl{std::move(*acceptor), std::move(bound), std::move(tls)}));
}

net::awaitable<void> serve(Listener listener, std::shared_ptr<const Routes> routes, Limits limits) {
  std::shared_ptr<Listener::Impl> impl = std::move(listener).release();
  auto executor = co_await net::this_coro::executor;
  warn_if_open_beyond_loopback(impl->acceptor, impl->address, routes->guard() != nullptr);
  // An orderly stop closes the listening socket; connections already open
  // are served on until their clients leave.
  auto stopping = process_stop().on_intake_stop([executor, weak = std::weak_ptr<Listener::Impl>(impl)] {
    net::post(executor, [weak] {
      boost::system::error_code ignored;
      if (auto open = weak.lock()) open->acceptor.close(ignored);
    });
  });
  net::steady_timer pause(executor);
  for (;;) {
    // Each connection is served whole on one thread, the next in turn: its
    // socket is made on that thread's context, so nothing of it crosses threads.
    auto [ec, socket] = co_await impl->acceptor.async_accept(spread(executor), use_tuple);
    if (ec == net::error::connection_refused || ec == net::error::connection_aborted ||
        ec == net::error::connection_reset) {
      continue;
    }
    // Only closing the acceptor cancels an accept; there is nothing left to serve.
    if (ec == net::error::operation_aborted) co_return;
    if (ec) {
      // Typically out of descriptors: give open connections time to finish.
      log::error(kTarget, "Error: {}. Pausing for {}ms.", ec.message(), kAcceptPause.count());
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto served_on = socket.get_executor();
    spawn_detached(served_on, serve_connection(std::move(socket), routes, limits, impl->tls), "HTTP connection");
  }
}

}  // namespace varrow::http
