/*
 * Sets up the ingestion server and handles POST /log, for a single request or an NDJSON batch.
 * handle_log picks the counters by Content-Type, decodes the body, and either submits the one
 * request itself or passes the text to handle_batch, which does its own counting by line. Both
 * then follow the ack mode: answer once queued, or wait for the store's outcome. The helpers at
 * the top build the JSON answers, and a response step applied by the server puts the protobuf type
 * back on OTLP answers.
 */
#include "ingest/http/routes.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "http/cors.hpp"
#include "ingest/formats/ndjson.hpp"
#include "ingest/http/intake.hpp"
#include "ingest/http/otlp_route.hpp"
#include "log/log.hpp"
#include "metrics/scopes.hpp"
#include "model/json_text.hpp"

namespace varrow::ingest::http {
namespace {

varrow::http::Reply bad_request(std::string text) {
  auto reply = varrow::http::Reply::error(400, text);
  // The text is moved only after Reply::error has read it.
  reply.response.body = std::move(text);
  return reply;
}

// A request whose row did not come in time: the client learns that it is
// queued and not lost, so that a retry does not store it twice.
varrow::http::Reply still_queued() {
  auto reply = varrow::http::Reply::with_status(202);
  reply.response.body =
      R"({"status":"queued","message":"accepted, not yet stored: it stays queued for storing; do not send it again"})";
  return reply;
}

// The answer's account of a batch: how many lines went in, and why the
// others did not (the first kMaxReportedErrors of them).
std::string batch_account(std::size_t accepted, const std::vector<formats::LineError>& errors, bool queued_only) {
  std::string out;
  if (queued_only) {
    // This opening ends in a comma, so the fields appended below complete the same object in both
    // cases.
    out +=
        R"({"status":"queued","message":"accepted, not yet stored: the lines stay queued for storing; do not send them again",)";
  } else {
    out += '{';
  }
  // `rejected` is the full number of errors although the list is cut: 250 errors give
  // "rejected":250 and 100 entries.
  fmt::format_to(std::back_inserter(out), R"("accepted":{},"rejected":{},"errors":[)", accepted, errors.size());
  const std::size_t shown = std::min(errors.size(), kMaxReportedErrors);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ',';
    // The doubled brace is fmt's escape for one literal brace. No quote is opened for the error
    // text, so append_string has to write the quotes too.
    fmt::format_to(std::back_inserter(out), R"({{"line":{},"error":)", errors[i].line);
    json_text::append_string(out, errors[i].error);
    out += '}';
  }
  out += "]}";
  return out;
}

varrow::http::Reply batch_reply(unsigned status, std::size_t accepted, const std::vector<formats::LineError>& errors,
                                bool queued_only = false) {
  auto reply = varrow::http::Reply::with_status(status);
  // Callers pass an error status only when `accepted` is 0, which is what lets the text say that
  // none was accepted.
  if (status >= 400) reply.failure = fmt::format("{} lines rejected, none accepted", errors.size());
  reply.response.body = batch_account(accepted, errors, queued_only);
  return reply;
}

// The ingestion server answers in JSON, like the query API, except where a
// route says otherwise: an OTLP answer keeps the protobuf type it was given.
// `cors` is the listener's own step (it names Authorization when tokens are
// asked for).
varrow::http::ResponseStep response_step(varrow::http::ResponseStep cors) {
  return [cors = std::move(cors)](varrow::http::Response& response) {
    const std::string* type = response.header("Content-Type");
    // Settled as a bool before `cors` runs, since `type` points into the response's headers and
    // `cors` may change them.
    const bool protobuf = type != nullptr && *type == kProtobufType;
    cors(response);
    if (protobuf) response.set_header("Content-Type", std::string(kProtobufType));
  };
}

}  // namespace

varrow::http::Server<State> make_server(RequestSender sender, config::AckMode ack, std::chrono::seconds ack_timeout,
                                        std::size_t max_decompressed_bytes, auth::GateHandle gate, RouteCounts counts) {
  using varrow::http::Access;
  using varrow::http::Body;
  using varrow::http::Method;
  // `refused` stands between these members and `counts` in State, so `counts` is assigned
  // separately and `refused` keeps its default.
  State state{std::move(sender), ack, ack_timeout, max_decompressed_bytes};
  state.counts = std::move(counts);
  varrow::http::Server<State> server(std::move(state));
  // cors_for reads `gate` before the guard takes it by move; the chained calls are evaluated in
  // this order, so the guard must stay after the response step.
  server.response_step(response_step(varrow::http::cors_for(gate)))
      .guard(varrow::http::Guard{std::move(gate), auth::Scope::Ingest, "ingestion"})
      .route(Method::Options, "/", varrow::http::ok<State>, Body::Small, Access::Open)
      .route(Method::Options, std::string(varrow::http::any_path), varrow::http::ok<State>, Body::Small, Access::Open)
      .route(Method::Post, "/log", handle_log, Body::Whole)
      .route(Method::Post, "/v1/logs", handle_otlp_logs, Body::Whole);
  return server;
}

boost::asio::awaitable<varrow::http::Reply> handle_log(varrow::http::Request& request, const State& state) {
  const std::string* content_type = request.header("Content-Type");
  const bool batch = content_type != nullptr && formats::is_ndjson(*content_type);
  // Chosen before decoding, so that a body that cannot be decoded is counted under the right kind.
  metrics::AdapterMetrics& counts = batch ? *state.counts.ndjson : *state.counts.log;
  counts.bytes.inc(request.body.size());
  auto decoded = decoded_body(request, state);
  if (auto* refusal = std::get_if<varrow::http::Reply>(&decoded)) {
    // A batch that cannot be decoded has no known number of lines, so it counts as one request.
    counts.received.inc();
    counts.rejected_invalid.inc();
    co_return std::move(*refusal);
  }
  std::string body = std::get<std::string>(std::move(decoded));
  // Leaves before the count below, because handle_batch counts each line as a request received.
  if (batch) co_return co_await handle_batch(std::move(body), state);

  counts.received.inc();
  auto parsed = LogRequest::from_json(body);
  if (!parsed) {
    counts.rejected_invalid.inc();
    co_return bad_request(parsed.error().display());
  }
  // The level is checked first to spare building the debug text, and this must come before the
  // request is moved into the queue.
  if (log::enabled(log::Level::Debug)) log::debug(kLogTarget, "{}", parsed->debug());
  // The size after decompression is what the request is charged with, unlike the byte counter
  // above, which takes the size as received.
  const std::size_t wire_bytes = body.size();
  if (state.ack == config::AckMode::Stored) {
    auto settled = co_await queue_and_wait(state, std::move(*parsed), wire_bytes);
    if (!settled) {
      counts.accepted.inc();
      co_return still_queued();
    }
    auto& waited = *settled;
    // No count is added here, since `refused` counts the refusal in `counts` itself.
    if (waited.admission != Admission::Queued) co_return refused(waited.admission, state, counts);
    counts.accepted.inc();
    // No outcome: the service stopped before the request was stored.
    if (!waited.outcome) co_return unavailable("the service stopped before storing the request");
    if (waited.outcome->failure) {
      auto failed = varrow::http::Reply::error(500, *waited.outcome->failure);
      failed.response.body = std::move(*waited.outcome->failure);
      co_return failed;
    }
    co_return varrow::http::Reply::with_status(201);
  }
  const Admission admission = state.sender.submit(std::move(*parsed), wire_bytes);
  if (admission != Admission::Queued) co_return refused(admission, state, counts);
  counts.accepted.inc();
  co_return varrow::http::Reply::with_status(201);
}

// Reads the lines, sets the bad ones aside with their numbers, and submits the good ones as one
// batch that is queued or refused whole. With ack `stored`, the store's failures join the reader's
// errors before the answer is built.
boost::asio::awaitable<varrow::http::Reply> handle_batch(std::string body, const State& state) {
  metrics::AdapterMetrics& counts = *state.counts.ndjson;
  formats::NdjsonBatch lines = formats::read_ndjson(body);
  // The text is given up before the wait for the store, so nothing in `lines` may point into it.
  body.clear();
  body.shrink_to_fit();
  // Ten lines of which 3 are bad count as 10 received and 3 rejected.
  counts.received.inc(lines.requests.size() + lines.errors.size());
  counts.rejected_invalid.inc(lines.errors.size());
  if (lines.requests.empty()) {
    if (lines.errors.empty()) {
      counts.received.inc();
      counts.rejected_invalid.inc();
      lines.errors.push_back(formats::LineError{1, "the batch holds no log request"});
    }
    co_return batch_reply(400, 0, lines.errors);
  }
  const std::size_t accepted = lines.requests.size();
  std::vector<std::size_t> line_numbers;
  if (state.ack == config::AckMode::Stored) {
    line_numbers.reserve(accepted);
    for (const auto& line : lines.requests) line_numbers.push_back(line.line);
  }
  std::vector<SizedRequest> batch;
  batch.reserve(accepted);
  for (auto& line : lines.requests) batch.push_back(SizedRequest{std::move(line.request), line.bytes});
  lines.requests.clear();

  if (state.ack != config::AckMode::Stored) {
    const Admission admission = state.sender.submit_batch(std::move(batch));
    if (admission != Admission::Queued) co_return refused(admission, state, counts);
    counts.accepted.inc(accepted);
    co_return batch_reply(201, accepted, lines.errors);
  }

  auto settled = co_await queue_batch_and_wait(state, std::move(batch));
  // Time ran out with the lines still queued: they count as accepted, and the last argument adds
  // the "queued" status to the body.
  if (!settled) {
    counts.accepted.inc(accepted);
    co_return batch_reply(202, accepted, lines.errors, true);
  }
  if (settled->admission != Admission::Queued) co_return refused(settled->admission, state, counts);
  counts.accepted.inc(accepted);
  // Checked before the loop, which reads one outcome for each accepted line.
  if (settled->outcomes.size() < accepted) co_return unavailable("the service stopped before storing the batch");
  std::size_t stored = 0;
  for (std::size_t i = 0; i < accepted; ++i) {
    auto& failure = settled->outcomes[i].failure;
    if (!failure) {
      ++stored;
      continue;
    }
    lines.errors.push_back(formats::LineError{line_numbers[i], std::move(*failure)});
  }
  // Store failures come after the reader's; the account lists lines in order.
  std::stable_sort(lines.errors.begin(), lines.errors.end(),
                   [](const formats::LineError& a, const formats::LineError& b) { return a.line < b.line; });
  // With 3 lines, one bad and one failing in the store, `stored` is 1 and the answer is 201 with 1
  // accepted and 2 rejected. If no line was stored, it is 500.
  co_return batch_reply(stored > 0 ? 201 : 500, stored, lines.errors);
}

}  // namespace varrow::ingest::http
