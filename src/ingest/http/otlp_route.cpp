/*
 * Turns one OTLP export into queued log requests and answers it in the encoding it came in. The
 * handler settles that encoding from the Content-Type first, because each later answer, failures
 * included, is built from it. The body is then decoded, read into requests and submitted as one
 * batch; with ack `stored` the coroutine also waits for the outcomes. Refusals from the steps
 * shared with the other routes pass through as_otlp, which rewrites them as a Status.
 */
#include "ingest/http/otlp_route.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "ingest/formats/ndjson.hpp"
#include "ingest/formats/otlp.hpp"
#include "ingest/http/intake.hpp"
#include "metrics/scopes.hpp"

namespace varrow::ingest::http {
namespace {

// google.rpc codes of the answers' Status.
constexpr int kInvalidArgument = 3;
constexpr int kResourceExhausted = 8;
constexpr int kUnavailable = 14;

struct Encoding {
  bool protobuf;
  std::string_view type() const { return protobuf ? kProtobufType : std::string_view("application/json"); }
};

varrow::http::Reply answer(const Encoding& encoding, unsigned status, std::string body) {
  auto reply = varrow::http::Reply::with_status(status);
  reply.response.set_header("Content-Type", std::string(encoding.type()));
  reply.response.body = std::move(body);
  return reply;
}

varrow::http::Reply failed(const Encoding& encoding, unsigned status, int code, std::string message) {
  auto reply = answer(
      encoding, status,
      encoding.protobuf ? formats::otlp_protobuf_status(code, message) : formats::otlp_json_status(code, message));
  // Moved last: the Status body above is built from the same message.
  reply.failure = std::move(message);
  return reply;
}

// A refusal of the shared steps, given the OTLP form of its answer.
varrow::http::Reply as_otlp(const Encoding& encoding, varrow::http::Reply refusal) {
  const unsigned status = refusal.response.status;
  // 429 gives 8, 503 gives 14, and 400, 413 or 415 fall through to 3.
  const int code = status == 429 ? kResourceExhausted : status >= 500 ? kUnavailable : kInvalidArgument;
  std::string message = !refusal.response.body.empty() ? refusal.response.body : refusal.failure;
  auto reply = failed(encoding, status, code, std::move(message));
  // `failed` builds a fresh reply, so a header of the refusal is lost unless it is carried over
  // here.
  for (auto& header : refusal.response.headers) {
    if (header.name == "Retry-After") reply.response.append_header(std::move(header.name), std::move(header.value));
  }
  return reply;
}

varrow::http::Reply exported(const Encoding& encoding, std::size_t rejected, const std::string& why) {
  return answer(
      encoding, 200,
      encoding.protobuf ? formats::otlp_protobuf_response(rejected, why) : formats::otlp_json_response(rejected, why));
}

DateTime now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return DateTime::from_unix_micros(std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
}

}  // namespace

boost::asio::awaitable<varrow::http::Reply> handle_otlp_logs(varrow::http::Request& request, const State& state) {
  metrics::AdapterMetrics& counts = *state.counts.otlp;
  // Counted before decoded_body moves the body out, so a compressed export counts with its
  // compressed size.
  counts.bytes.inc(request.body.size());
  const std::string* content_type = request.header("Content-Type");
  const std::string media = content_type != nullptr ? formats::media_type(*content_type) : std::string();
  Encoding encoding{media == kProtobufType};
  if (!encoding.protobuf && media != "application/json") {
    // The number of records is unknown until the body has been read, so an export that fails
    // before that counts as one request received and one rejected, here and in the two failures
    // below.
    counts.received.inc();
    counts.rejected_invalid.inc();
    co_return failed(encoding, 415, kInvalidArgument, "OTLP logs come as application/x-protobuf or application/json");
  }
  auto decoded = decoded_body(request, state);
  if (auto* refusal = std::get_if<varrow::http::Reply>(&decoded)) {
    counts.received.inc();
    counts.rejected_invalid.inc();
    co_return as_otlp(encoding, std::move(*refusal));
  }
  const std::string body = std::get<std::string>(std::move(decoded));
  auto read = encoding.protobuf ? formats::read_otlp_protobuf(body, now()) : formats::read_otlp_json(body, now());
  if (!read) {
    counts.received.inc();
    counts.rejected_invalid.inc();
    co_return failed(encoding, 400, kInvalidArgument, std::move(read.error()));
  }
  formats::OtlpBatch& batch = *read;
  const std::size_t accepted = batch.requests.size();
  counts.received.inc(accepted + batch.rejected);
  counts.rejected_invalid.inc(batch.rejected);
  // Leaving here also keeps the division below from dividing by zero.
  if (accepted == 0) co_return exported(encoding, batch.rejected, batch.rejection);

  // Each record is charged an even share of the body it came in.
  const std::size_t share = body.size() / accepted + 1;
  // A body of 1000 bytes with 3 records gives shares of 334, 1002 in all: the added byte keeps the
  // sum from falling below the body's size.
  std::vector<SizedRequest> queued;
  queued.reserve(accepted);
  for (auto& r : batch.requests) queued.push_back(SizedRequest{std::move(r), share});
  batch.requests.clear();

  if (state.ack != config::AckMode::Stored) {
    const Admission admission = state.sender.submit_batch(std::move(queued));
    if (admission != Admission::Queued) co_return as_otlp(encoding, refused(admission, state, counts, 429));
    counts.accepted.inc(accepted);
    co_return exported(encoding, batch.rejected, batch.rejection);
  }
  auto settled = co_await queue_batch_and_wait(state, std::move(queued));
  // Time ran out with the records still queued, so they count as accepted.
  if (!settled) {
    counts.accepted.inc(accepted);
    co_return exported(encoding, batch.rejected, batch.rejection);
  }
  if (settled->admission != Admission::Queued) {
    co_return as_otlp(encoding, refused(settled->admission, state, counts, 429));
  }
  counts.accepted.inc(accepted);
  if (settled->outcomes.size() < accepted) {
    co_return as_otlp(encoding, unavailable("the service stopped before storing the export"));
  }
  // Store failures add to the reader's refusals, and the first reason found is the one reported.
  // With 2 records refused by the reader and 1 by the store, the answer says 3 with the reader's
  // reason; with none and 2, it says 2 with the first store failure.
  std::size_t rejected = batch.rejected;
  std::string why = batch.rejection;
  for (auto& outcome : settled->outcomes) {
    if (!outcome.failure) continue;
    if (rejected++ == 0) why = fmt::format("a log record could not be stored: {}", *outcome.failure);
  }
  co_return exported(encoding, rejected, why);
}

}  // namespace varrow::ingest::http
