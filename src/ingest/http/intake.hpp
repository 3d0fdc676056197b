#pragma once

// What the ingestion routes share: the body as the client meant it, the
// answers of back-pressure, and the wait for stored rows.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "ingest/http/routes.hpp"
#include "ingest/request_queue.hpp"
#include "metrics/scopes.hpp"

namespace varrow::ingest::http {

// The request's body decoded per its Content-Encoding, under the state's cap;
// the answer to give instead when it cannot be: 400 for a body that did not
// arrive whole or does not inflate, 413 past the cap, 415 for an encoding
// the service does not know. The body is moved out of `request`.
std::variant<std::string, varrow::http::Reply> decoded_body(varrow::http::Request& request, const State& state);

// A client told to come back: nothing was stored, and a second later the
// backlog may have room again.
varrow::http::Reply unavailable(std::string failure, unsigned status = 503);

// The answer to a submission that was not queued, counted in `counts`: the
// backlog is full (`full_status`, with Retry-After) or the service stops (503).
varrow::http::Reply refused(Admission admission, const State& state, metrics::AdapterMetrics& counts,
                            unsigned full_status = 503);

// Queues the request, or the batch, and waits for its rows, for at most the
// state's ack_timeout when it has one. Nothing when the time ran out first;
// what was queued then stays queued.
boost::asio::awaitable<std::optional<RequestSender::Waiting>> queue_and_wait(const State& state, LogRequest request,
                                                                             std::size_t wire_bytes);
boost::asio::awaitable<std::optional<RequestSender::BatchWaiting>> queue_batch_and_wait(
    const State& state, std::vector<SizedRequest> batch);

}  // namespace varrow::ingest::http
