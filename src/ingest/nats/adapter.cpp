#include "ingest/nats/adapter.hpp"

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "ingest/nats/jetstream.hpp"
#include "ingest/nats/serve.hpp"
#include "log/log.hpp"
#include "platform/fatal.hpp"
#include "platform/stop.hpp"

namespace varrow::ingest::nats {

Flow handle_msg(const client::Delivery& msg, std::string_view topic_prefix, RequestSender& sender,
                metrics::AdapterMetrics& counts, log::ThrottledCount* refused) {
  std::string_view subject = msg.subject;
  if (!subject.starts_with(topic_prefix)) {
    report_task_fault("Acquired message under topic that was not subscribed");
    return Flow::Stop;
  }
  subject.remove_prefix(topic_prefix.size());
  counts.received.inc();
  counts.bytes.inc(msg.payload.size());
  auto request = LogRequest::parse(subject, msg.payload);
  if (!request) {
    counts.rejected_invalid.inc();
    log::error(kTarget, "{}", request.error().message);
    return Flow::Continue;
  }
  switch (sender.submit(std::move(*request), msg.payload.size())) {
    case Admission::Queued: counts.accepted.inc(); break;
    case Admission::Full:
      counts.rejected_backlog_full.inc();
      // A publisher cannot be told to come back later: the message is lost,
      // and the operator learns how many were.
      if (const auto count = refused != nullptr ? refused->note() : 1) {
        log::warn(kTarget, "NATS: dropped {} messages: the request backlog is full", count);
      }
      break;
    case Admission::Closed: counts.rejected_stopping.inc(); return Flow::Stop;
  }
  return Flow::Continue;
}

boost::asio::awaitable<void> serve_subscription(Receiver<client::Delivery>& deliveries, std::string topic_prefix,
                                                RequestSender& sender, metrics::Scope<metrics::AdapterMetrics> counts,
                                                client::Bridge* bridge) {
  log::info(kTarget, "NATS: Awaiting messages");
  log::ThrottledCount refused;
  for (;;) {
    std::optional<client::Delivery> msg = co_await deliveries.receive();
    if (!msg) co_return;
    if (bridge != nullptr) bridge->taken(*msg);
    if (handle_msg(*msg, topic_prefix, sender, *counts, &refused) == Flow::Stop) co_return;
  }
}

void report_connection(client::ClientOptions& options, const metrics::Scope<metrics::NatsMetrics>& connection) {
  options.on_connection_change = [connection](bool connected) noexcept {
    connection->connected.set(connected ? 1 : 0);
  };
  options.on_reconnect = [connection]() noexcept { connection->reconnects.inc(); };
}

boost::asio::awaitable<Result<void, GenericError>> run(config::NatsConfig config, RequestSender sender,
                                                       client::ClientOptions options, NatsReports reports) {
  auto channel = make_channel<client::Delivery>();
  Receiver<client::Delivery> deliveries = std::move(channel.second);
  auto bridge = std::make_shared<client::Bridge>(std::move(channel.first), std::string(kTarget));

  std::string address = fmt::format("{}:{}", config.host, config.port);
  log::info(kTarget, "NATS: connecting to {}", address);
  std::string url = client::server_url(config.host, config.port);
  options.security = std::make_shared<const client::ClientSecurity>(client::ClientSecurity::from_config(config));
  report_connection(options, reports.connection);
  auto connected = co_await client::connect(std::move(url), bridge, options);
  if (!connected) co_return connected.error();
  client::Connection connection = std::move(*connected);
  log::info(kTarget, "NATS: connected");

  std::string subject = config.topic_prefix + "*";
  auto subscribed = client::subscribe(*connection, subject, bridge, config.queue_group);
  if (!subscribed) co_return subscribed.error();
  client::Subscription subscription = std::move(*subscribed);
  // The client sends the subscription without waiting for the server; a
  // round trip first makes "Subscribed" true for a publisher that reads it.
  // Its failure changes nothing: a lost connection ends the subscription or
  // the client subscribes again when it reconnects.
  (void)co_await client::flush(connection);
  if (config.queue_group.empty()) {
    log::info(kTarget, "NATS: Subscribed to {}", subject);
  } else {
    log::info(kTarget, "NATS: Subscribed to {} in queue group {}", subject, config.queue_group);
  }

  // An orderly stop closes the bridge: what it holds is still queued, then the
  // subscription ends with this task.
  auto stopping = process_stop().on_intake_stop([weak = std::weak_ptr<client::Bridge>(bridge)] {
    if (auto open = weak.lock()) open->close();
  });
  co_await serve_subscription(deliveries, std::move(config.topic_prefix), sender, reports.requests, bridge.get());
  // The client reconnects without end, so short of the orderly stop this is
  // the end of ingestion over NATS for the rest of the run: worth an Error
  // line, never a silent stop.
  if (!process_stop().intake_stopped()) {
    log::error(kTarget, "NATS: stopped for good; no more messages are read from {}", subject);
  }
  // Leaving drops the subscription before the connection, then the sender.
  co_return Result<void, GenericError>();
}

boost::asio::awaitable<Result<void, GenericError>> NatsAdapter::start(RequestSender sender) {
  const client::ClientOptions options;
  if (config_.jetstream) {
    auto read = co_await run_jetstream(config_, std::move(sender), options, batch_max_requests_, reports_);
    co_return read;
  }
  auto outcome = co_await run(config_, std::move(sender), options, reports_);
  co_return outcome;
}

}  // namespace varrow::ingest::nats
