#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string_view>

#include "config/http_adapter.hpp"
#include "http/message.hpp"
#include "http/server.hpp"
#include "ingest/request_queue.hpp"
#include "log/throttle.hpp"
#include "metrics/scopes.hpp"

namespace varrow::ingest::http {

// The target of the log lines of HTTP ingestion.
inline constexpr std::string_view kLogTarget = "varrow::interface::http";

// Where the routes count what they receive, handed down by the server's
// owner: POST /log with one request, batches (each line a request) and OTLP
// exports (each log record a request) apart.
struct RouteCounts {
  metrics::Scope<metrics::AdapterMetrics> log;
  metrics::Scope<metrics::AdapterMetrics> ndjson;
  metrics::Scope<metrics::AdapterMetrics> otlp;
};

// What every handler of the ingestion server reaches: the request queue.
struct State {
  // Shared by every request rather than copied into each: submitting is safe
  // from any number of threads at once.
  mutable RequestSender sender;
  config::AckMode ack = config::AckMode::Accepted;
  // With ack `stored`, how long a client waits for its row; zero: until it is
  // stored or refused.
  std::chrono::seconds ack_timeout{0};
  // The most a compressed body may inflate to.
  std::size_t max_decompressed_bytes = config::HttpAdapterConfig::default_max_decompressed_bytes;
  // The refusals of a full backlog, summed up on the console once a second.
  mutable std::shared_ptr<log::ThrottledCount> refused = std::make_shared<log::ThrottledCount>();
  RouteCounts counts = RouteCounts{};
};

// The ingestion server with its routes and response step, not yet listening.
// With tokens in `gate`, every request but a CORS preflight needs one with
// the ingest scope, checked before routing: a route added here is covered.
varrow::http::Server<State> make_server(
    RequestSender sender, config::AckMode ack = config::AckMode::Accepted,
    std::chrono::seconds ack_timeout = std::chrono::seconds(0),
    std::size_t max_decompressed_bytes = config::HttpAdapterConfig::default_max_decompressed_bytes,
    auth::GateHandle gate = auth::Gate::open(), RouteCounts counts = {});

// Every ingestion route takes a body compressed with Content-Encoding gzip or
// deflate: 415 for another encoding, 400 for data that does not inflate, 413
// for data that inflates past `max_decompressed_bytes`.
//
// POST "/log" with Content-Type application/x-ndjson: a batch, one log
// request per line (see handle_batch). Otherwise one log request:
// 400 with the reader's text for a body that is no log request;
// 503 with "Retry-After: 1" and no body while the backlog is full or the
// service is stopping. Otherwise 201 once the request is queued (ack
// `accepted`) or once its row is committed (ack `stored`; then 500 with the
// store's text for a request that can never be stored). With ack `stored`
// and an `ack_timeout`, a request still queued when that time is up is
// answered 202 with a body saying so: it stays queued and is stored later, so
// the client must not send it again.
boost::asio::awaitable<varrow::http::Reply> handle_log(varrow::http::Request& request, const State& state);

// A batch: every valid line is queued, in order, and the batch is charged
// against the backlog as a whole (503 with "Retry-After: 1" and nothing
// queued when it does not fit). The answer's body is JSON:
//   {"accepted": N, "rejected": M, "errors": [{"line": L, "error": "..."}, ...]}
// with the first kMaxReportedErrors rejected lines (numbered from 1) and the
// reader's text for each. 201 when a line was accepted, 400 when none was.
// With ack `stored` the answer waits for every row: a line that can never be
// stored is counted as rejected with the store's text (500 when no line was
// stored), and past `ack_timeout` the answer is 202 with the same counts and
// "status": "queued".
boost::asio::awaitable<varrow::http::Reply> handle_batch(std::string body, const State& state);

inline constexpr std::size_t kMaxReportedErrors = 100;

}  // namespace varrow::ingest::http
