#pragma once

// The adapter's steps behind NatsAdapter::start, open to the tests.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/nats.hpp"
#include "ingest/nats/reports.hpp"
#include "ingest/request_queue.hpp"
#include "log/throttle.hpp"
#include "metrics/scopes.hpp"
#include "model/generic_error.hpp"
#include "model/log_request.hpp"
#include "model/result.hpp"
#include "nats/client.hpp"
#include "platform/channel.hpp"

namespace varrow::ingest::nats {

namespace client = varrow::nats;

inline constexpr std::string_view kTarget = "varrow::interface::nats";

// Whether the adapter goes on after a message.
enum class Flow { Continue, Stop };

// One message: read it with the format named by the subject's last token and
// queue the request, counted in `counts`. An unreadable message is logged and dropped (Continue);
// so is one that finds the backlog full (counted, and summed up in a Warn line
// at most once a second through `refused`). Stop after a broken invariant (a
// subject outside the subscription), which has then been reported on standard
// error, and once the service stops taking requests.
Flow handle_msg(const client::Delivery& msg, std::string_view topic_prefix, RequestSender& sender,
                metrics::AdapterMetrics& counts, log::ThrottledCount* refused = nullptr);

// Handles deliveries one at a time, in order, until the bridge closes (the
// client gave the connection up, or the service is stopping) or handle_msg
// says Stop. Each delivery taken is given back to `bridge`'s bound.
boost::asio::awaitable<void> serve_subscription(Receiver<client::Delivery>& deliveries, std::string topic_prefix,
                                                RequestSender& sender, metrics::Scope<metrics::AdapterMetrics> counts,
                                                client::Bridge* bridge = nullptr);

// The whole adapter: connect, subscribe, serve. Success when the
// subscription ends or the adapter stops on a broken invariant, after an
// Error line saying so unless the service is stopping; a GenericError when
// connecting or subscribing fails. The connection's state and reconnections
// go to `reports` (the options' own callbacks are replaced).
boost::asio::awaitable<Result<void, GenericError>> run(config::NatsConfig config, RequestSender sender,
                                                       client::ClientOptions options, NatsReports reports = {});

// Points the options' connection callbacks at `connection`.
void report_connection(client::ClientOptions& options, const metrics::Scope<metrics::NatsMetrics>& connection);

}  // namespace varrow::ingest::nats
