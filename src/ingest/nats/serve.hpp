#pragma once

// The adapter's steps behind NatsAdapter::start, open to the tests.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "channel.hpp"
#include "config/nats.hpp"
#include "generic_error.hpp"
#include "interface/nats/client.hpp"
#include "log_request.hpp"
#include "log_throttle.hpp"
#include "request_queue.hpp"
#include "result.hpp"

namespace varrow::interface::nats {

inline constexpr std::string_view kTarget = "varrow::interface::nats";

// Whether the adapter goes on after a message.
enum class Flow { Continue, Stop };

// One message: read it with the format named by the subject's last token and
// queue the request. An unreadable message is logged and dropped (Continue);
// so is one that finds the backlog full (counted, and summed up in a Warn line
// at most once a second through `refused`). Stop after a broken invariant (a
// subject outside the subscription), which has then been reported on standard
// error, and once the service stops taking requests.
Flow handle_msg(const Delivery& msg, std::string_view topic_prefix, RequestSender& sender,
                ThrottledCount* refused = nullptr);

// Handles deliveries one at a time, in order, until the bridge closes (the
// client gave the connection up, or the service is stopping) or handle_msg
// says Stop. Each delivery taken is given back to `bridge`'s bound.
boost::asio::awaitable<void> serve_subscription(Receiver<Delivery>& deliveries, std::string topic_prefix,
                                                RequestSender& sender, Bridge* bridge = nullptr);

// The whole adapter: connect, subscribe, serve. Success when the
// subscription ends or the adapter stops on a broken invariant, after an
// Error line saying so unless the service is stopping; a GenericError when
// connecting or subscribing fails.
boost::asio::awaitable<Result<void, GenericError>> run(config::NatsConfig config, RequestSender sender,
                                                       ClientOptions options);

}  // namespace varrow::interface::nats
