/*
 * Receives syslog messages over TCP and UDP and queues each as a log request. Start binds the
 * configured ports, then runs an accept loop, a datagram loop or both until intake stops. Each TCP
 * connection gets its own coroutine, which frames the byte stream into messages; a datagram is
 * taken as one message. Both paths map and count messages through one shared intake object and
 * differ when the backlog is full: a TCP connection waits and stops reading, while a datagram is
 * dropped and counted.
 */
#include "ingest/syslog/adapter.hpp"

#include <time.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "ingest/formats/syslog.hpp"
#include "log/log.hpp"
#include "log/throttle.hpp"
#include "platform/listen.hpp"
#include "platform/net.hpp"
#include "platform/spawn.hpp"
#include "platform/stop.hpp"

namespace varrow::ingest::syslog {
namespace {

using tcp = net::ip::tcp;
using udp = net::ip::udp;

constexpr std::string_view kTarget = "varrow::interface::syslog";
// How long a TCP sender waits before its next message is offered to a full backlog again.
constexpr auto kFullPause = std::chrono::milliseconds(20);
// A datagram's length field cannot exceed 65,535 bytes, so one always fits whole. A TCP read has
// no such unit and may end in the middle of a message.
constexpr std::size_t kReadSize = 64 * 1024;

// What every connection and the datagram loop share; lives while any does.
struct Intake {
  Intake(RequestSender sender, std::size_t max_message_bytes, const SyslogReports& reports)
      : sender(std::move(sender)),
        max_message_bytes(max_message_bytes),
        counts(reports.requests),
        unparsed_count(reports.unparsed) {}

  RequestSender sender;
  std::size_t max_message_bytes;
  metrics::Scope<metrics::AdapterMetrics> counts;
  metrics::Scope<metrics::Counter> unparsed_count;
  // Nothing: the machine's zone at the time of receipt.
  std::optional<std::int32_t> rfc3164_offset;
  log::ThrottledCount dropped;
  log::ThrottledCount unparsed;

  // Built anew for each message. RFC 3164 timestamps carry neither a year nor a zone, so the time
  // of receipt and an offset are supplied from here.
  formats::SyslogContext context() const {
    const auto now = std::chrono::system_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    formats::SyslogContext context{DateTime::from_unix_micros(micros), 0};
    if (rfc3164_offset) {
      context.rfc3164_offset_seconds = *rfc3164_offset;
    } else {
      // Looked up at every call, so a change to or from daylight saving time takes effect without
      // a restart. tm_gmtoff counts seconds east of UTC, 7200 for two hours ahead; if the lookup
      // fails the offset stays 0.
      const time_t seconds = std::chrono::system_clock::to_time_t(now);
      struct tm local {};
      if (localtime_r(&seconds, &local) != nullptr)
        context.rfc3164_offset_seconds = static_cast<std::int32_t>(local.tm_gmtoff);
    }
    return context;
  }

  // One message read whole: mapped and counted, not yet queued.
  LogRequest read(std::string_view message) {
    counts->received.inc();
    auto read = formats::read_syslog(message, context());
    // Not a rejection: the request made from the raw text is returned and queued like any other.
    if (!read.parsed) {
      unparsed_count->inc();
      // note() gives a number only when a log line is due; the metric above counts every message
      // regardless.
      if (const auto count = unparsed.note()) {
        log::warn(kTarget, "Syslog: kept {} messages that follow neither RFC as raw text under app \"{}\"", count,
                  formats::kSyslogApp);
      }
    }
    // The explicit move is needed: a member of a local object is not moved implicitly on return,
    // so the request would be copied.
    return std::move(read.request);
  }

  void oversized() {
    // Counted as received here because an oversized message never passes through read().
    counts->received.inc();
    counts->rejected_invalid.inc();
    if (const auto count = dropped.note()) {
      log::warn(kTarget, "Syslog: dropped {} messages longer than {} bytes", count, max_message_bytes);
    }
  }
};

// Queues one TCP message, waiting while the backlog is full. False once the
// service takes no more requests.
net::awaitable<bool> queue_waiting(Intake& intake, LogRequest request, std::size_t bytes, net::steady_timer& pause) {
  metrics::AdapterMetrics& counts = *intake.counts;
  for (;;) {
    // Offering the same request repeatedly works only because a Full answer leaves it untouched.
    switch (intake.sender.submit_unless_full(request, bytes)) {
      case Admission::Queued: counts.accepted.inc(); co_return true;
      case Admission::Closed: counts.rejected_stopping.inc(); co_return false;
      case Admission::Full: break;
    }
    // While this coroutine sleeps, its connection is not read, so TCP flow control eventually
    // slows the sender down. Other connections carry on.
    pause.expires_after(kFullPause);
    co_await pause.async_wait(use_tuple);
  }
}

// Runs detached, so it takes the socket and a share of the intake by value. Messages of one
// connection are queued strictly one after another, in arrival order. It ends on a read error or
// close, on framing that cannot go on, or once the queue takes no more.
net::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Intake> intake) {
  boost::system::error_code ignored;
  // Asked for up front, since a socket whose peer has gone may no longer be able to name it.
  const std::string peer = endpoint_text(socket.remote_endpoint(ignored));
  metrics::AdapterMetrics& counts = *intake->counts;
  formats::SyslogFramer framer(intake->max_message_bytes);
  net::steady_timer pause(socket.get_executor());
  std::vector<char> buffer(kReadSize);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(buffer), use_tuple);
    if (ec) {
      // A last line may come without its LF before the sender closes.
      if (auto last = framer.rest(); last && !last->message.empty()) {
        // The result does not matter here, as the connection ends either way.
        co_await queue_waiting(*intake, intake->read(last->message), last->message.size(), pause);
      }
      co_return;
    }
    // Raw bytes as read, framing included, so this exceeds the sum of the message sizes.
    counts.bytes.inc(n);
    framer.feed(std::string_view(buffer.data(), n));
    // One read may complete several messages or none. From "a\nb\nc" the loop takes "a" and "b",
    // while "c" stays in the framer until more bytes or the end of the connection arrive.
    while (auto frame = framer.next()) {
      if (frame->oversized) {
        intake->oversized();
        continue;
      }
      const std::size_t size = frame->message.size();
      if (!co_await queue_waiting(*intake, intake->read(frame->message), size, pause)) co_return;
    }
    // Tested only after the loop has drained the framer, so complete messages ahead of the bad
    // count are still queued.
    if (framer.broken()) {
      log::warn(kTarget, "Syslog: closing the connection of {}: an octet count past {} bytes", peer,
                intake->max_message_bytes);
      co_return;
    }
  }
}

// Closes `endpoint` (an acceptor or a socket) on its executor when the
// intake stops, while it still lives.
template <typename Executor, typename Endpoint>
auto close_on_intake_stop(const Executor& executor, const std::shared_ptr<Endpoint>& endpoint) {
  // The callback holds a weak pointer, so it does not prolong the endpoint's life. The close is
  // posted because a socket or acceptor must not be used from two threads at once. A pending
  // accept or receive then completes with operation_aborted, on which both loops return.
  return process_stop().on_intake_stop([executor, weak = std::weak_ptr<Endpoint>(endpoint)] {
    net::post(executor, [weak] {
      boost::system::error_code ignored;
      if (auto open = weak.lock()) open->close(ignored);
    });
  });
}

net::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<Intake> intake) {
  auto executor = co_await net::this_coro::executor;
  // Moved to the heap so that the stop callback can refer to it weakly; this coroutine holds the
  // owning pointer.
  auto shared = std::make_shared<tcp::acceptor>(std::move(acceptor));
  auto stopping = close_on_intake_stop(executor, shared);
  net::steady_timer pause(executor);
  for (;;) {
    auto [ec, socket] = co_await shared->async_accept(use_tuple);
    if (ec == net::error::operation_aborted) co_return;
    // These concern a single connection that vanished before it was accepted, so the next accept
    // follows at once.
    if (ec == net::error::connection_aborted || ec == net::error::connection_reset) continue;
    if (ec) {
      log::error(kTarget, "Syslog: accepting failed: {}. Pausing for 500ms.", ec.message());
      // Other failures, such as running out of file descriptors, tend to persist; without the
      // pause the loop would spin and flood the log.
      pause.expires_after(std::chrono::milliseconds(500));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    spawn_detached(executor, serve_connection(std::move(socket), intake), "syslog connection");
  }
}

net::awaitable<void> datagram_loop(udp::socket socket, std::shared_ptr<Intake> intake) {
  auto executor = co_await net::this_coro::executor;
  auto shared = std::make_shared<udp::socket>(std::move(socket));
  auto stopping = close_on_intake_stop(executor, shared);
  metrics::AdapterMetrics& counts = *intake->counts;
  std::vector<char> buffer(kReadSize);
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await shared->async_receive_from(net::buffer(buffer), from, use_tuple);
    if (ec == net::error::operation_aborted) co_return;
    if (ec) continue;
    counts.bytes.inc(n);
    std::string_view message(buffer.data(), n);
    // Senders may end a datagram with a line ending or a NUL. Trimming comes before the size test,
    // so these bytes do not count towards the limit: "text\r\n" is measured as 4.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '\0')) {
      message.remove_suffix(1);
    }
    // Nothing but terminators: its bytes were counted, but it is not a received message.
    if (message.empty()) continue;
    if (message.size() > intake->max_message_bytes) {
      intake->oversized();
      continue;
    }
    // read() has counted the message as received, and exactly one of the three outcomes below is
    // counted on top.
    switch (intake->sender.submit(intake->read(message), message.size())) {
      case Admission::Queued: counts.accepted.inc(); break;
      case Admission::Closed: counts.rejected_stopping.inc(); co_return;
      case Admission::Full:
        // A datagram's sender cannot be told to wait: the message is lost, and counted.
        counts.rejected_backlog_full.inc();
        if (const auto count = intake->dropped.note()) {
          log::warn(kTarget, "Syslog: dropped {} datagrams: the request backlog is full", count);
        }
        break;
    }
  }
}

net::awaitable<Result<udp::socket, GenericError>> bind_datagrams(const std::string& host, std::uint16_t port) {
  auto executor = co_await net::this_coro::executor;
  udp::resolver resolver(executor);
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(port), udp::resolver::numeric_service, use_tuple);
  if (resolve_error) co_return GenericError(resolve_error);
  boost::system::error_code last;
  for (const auto& entry : endpoints) {
    // A fresh socket for each address, since the next one may belong to the other IP version.
    udp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(entry.endpoint().protocol(), ec);
    if (!ec) socket.bind(entry.endpoint(), ec);
    if (!ec) {
      // Bursts of datagrams wait in the kernel while a message is mapped.
      socket.set_option(net::socket_base::receive_buffer_size(4 * 1024 * 1024), ec);
      // The result of setting the buffer size is deliberately not checked: the socket works with a
      // smaller buffer too.
      co_return std::move(socket);
    }
    last = ec;
  }
  co_return GenericError(last);
}

}  // namespace

// Binds everything before serving anything, so a port that cannot be had is returned as an error
// while no loop is running yet. Otherwise it completes only when the loops have ended.
boost::asio::awaitable<Result<void, GenericError>> SyslogAdapter::start(RequestSender sender) {
  using namespace net::experimental::awaitable_operators;
  auto intake = std::make_shared<Intake>(std::move(sender), config_.max_message_bytes, reports_);
  if (config_.rfc3164_zone != "local") {
    // A zone that does not parse counts as UTC. The offset is set before either loop starts and
    // only read afterwards, so connections can share it without a lock.
    intake->rfc3164_offset = formats::parse_utc_offset(config_.rfc3164_zone).value_or(0);
  }
  std::optional<tcp::acceptor> acceptor;
  if (config_.tcp_port) {
    auto bound = co_await bind_listening(config_.host, std::to_string(*config_.tcp_port));
    if (!bound)
      co_return GenericError(
          fmt::format("Syslog: TCP {}:{}: {}", config_.host, *config_.tcp_port, bound.error().message));
    boost::system::error_code ignored;
    log::info(kTarget, "Syslog: listening on TCP {}", endpoint_text(bound->local_endpoint(ignored)));
    acceptor.emplace(std::move(*bound));
  }
  std::optional<udp::socket> datagrams;
  if (config_.udp_port) {
    auto bound = co_await bind_datagrams(config_.host, *config_.udp_port);
    if (!bound)
      co_return GenericError(
          fmt::format("Syslog: UDP {}:{}: {}", config_.host, *config_.udp_port, bound.error().message));
    boost::system::error_code ignored;
    const auto local = bound->local_endpoint(ignored);
    // Rewrapped as a TCP endpoint only to be printed by the same helper; the address and port are
    // the UDP socket's.
    log::info(kTarget, "Syslog: listening on UDP {}", endpoint_text(tcp::endpoint(local.address(), local.port())));
    datagrams.emplace(std::move(*bound));
  }
  // Told once every configured port is bound; a failed bind returns before this.
  if (reports_.listening) reports_.listening();
  if (acceptor && datagrams) {
    // The operator runs both loops side by side and resumes only when both have finished.
    co_await (accept_loop(std::move(*acceptor), intake) && datagram_loop(std::move(*datagrams), intake));
  } else if (acceptor) {
    co_await accept_loop(std::move(*acceptor), intake);
  } else if (datagrams) {
    co_await datagram_loop(std::move(*datagrams), intake);
  }
  // Reached at once when neither port is configured. Connections accepted earlier may still be
  // running, and they keep the intake alive through their own pointers.
  co_return Result<void, GenericError>{};
}

}  // namespace varrow::ingest::syslog
