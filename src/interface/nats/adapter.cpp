/*
 * Subscribes to one NATS subject pattern and turns each delivery into a log request on the
 * channel. The subscription's deliveries pass through a channel of their own, which a single loop
 * drains, handling one message at a time. Failing to connect or subscribe is returned as an error,
 * whereas any end of the loop, even after a reported fault, completes with success.
 */
#include "interface/nats/adapter.hpp"

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "fatal.hpp"
#include "interface/nats/serve.hpp"
#include "log.hpp"
#include "metrics/service.hpp"

namespace varrow::interface::nats {

Flow handle_msg(const Delivery& msg, std::string_view topic_prefix, Sender<LogRequest>& sender) {
  std::string_view subject = msg.subject;
  if (!subject.starts_with(topic_prefix)) {
    report_task_fault("Acquired message under topic that was not subscribed");
    return Flow::Stop;
  }
  // What follows the prefix is parsed together with the payload: with prefix "log.", subject
  // "log.web" leaves "web". The prefix test above must come first, as it guarantees that there are
  // enough characters to remove.
  subject.remove_prefix(topic_prefix.size());
  auto& counts = metrics::service().nats;
  counts.received.inc();
  auto request = LogRequest::parse(subject, msg.payload);
  // An unreadable message costs only itself: it is counted and logged, and the loop goes on.
  if (!request) {
    counts.rejected_invalid.inc();
    log::error(kTarget, "{}", request.error().message);
    return Flow::Continue;
  }
  if (!sender.send(std::move(*request))) {
    report_task_fault("Channel Sender is always available to send messages");
    return Flow::Stop;
  }
  counts.accepted.inc();
  return Flow::Continue;
}

boost::asio::awaitable<void> serve_subscription(Receiver<Delivery>& deliveries, std::string topic_prefix,
                                                Sender<LogRequest>& sender) {
  log::info(kTarget, "NATS: Awaiting messages");
  for (;;) {
    std::optional<Delivery> msg = co_await deliveries.receive();
    // No delivery means the stream has ended, which is an ordinary finish and reports no fault.
    if (!msg) co_return;
    if (handle_msg(*msg, topic_prefix, sender) == Flow::Stop) co_return;
  }
}

boost::asio::awaitable<Result<void, GenericError>> run(config::NatsConfig config, Sender<LogRequest> sender,
                                                       ClientOptions options) {
  auto channel = make_channel<Delivery>();
  Receiver<Delivery> deliveries = std::move(channel.second);
  auto bridge = std::make_shared<Bridge>(std::move(channel.first));

  std::string address = fmt::format("{}:{}", config.host, config.port);
  log::info(kTarget, "NATS: connecting to {}", address);
  std::string url = server_url(config.host, config.port);
  auto connected = co_await connect(std::move(url), bridge, options);
  if (!connected) co_return connected.error();
  Connection connection = std::move(*connected);
  log::info(kTarget, "NATS: connected");

  // In NATS "*" stands for exactly one token and must be a whole token itself, so the prefix has
  // to be empty or end in a dot. With "log." the pattern "log.*" matches "log.web" but not
  // "log.web.eu".
  std::string subject = config.topic_prefix + "*";
  auto subscribed = subscribe(*connection, subject, bridge);
  if (!subscribed) co_return subscribed.error();
  Subscription subscription = std::move(*subscribed);
  // The client sends the subscription without waiting for the server; a
  // round trip first makes "Subscribed" true for a publisher that reads it.
  // Its failure changes nothing: a lost connection ends the subscription or
  // the client subscribes again when it reconnects.
  (void)co_await flush(connection);
  log::info(kTarget, "NATS: Subscribed to {}", subject);

  // The prefix may be moved away now that the subject is built from it. The receiver and sender
  // are passed by reference, which holds because this frame outlives the awaited loop.
  co_await serve_subscription(deliveries, std::move(config.topic_prefix), sender);
  // Leaving drops the subscription before the connection, then the sender.
  co_return Result<void, GenericError>();
}

boost::asio::awaitable<Result<void, GenericError>> NatsAdapter::start(Sender<LogRequest> sender) {
  auto outcome = co_await run(config_, std::move(sender), ClientOptions{});
  co_return outcome;
}

}  // namespace varrow::interface::nats
