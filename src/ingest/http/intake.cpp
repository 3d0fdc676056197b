#include "ingest/http/intake.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "ingest/formats/decompress.hpp"
#include "log/log.hpp"
#include "platform/net.hpp"
#include "platform/spawn.hpp"

namespace varrow::ingest::http {
namespace {

varrow::http::Reply with_text(unsigned status, std::string text) {
  auto reply = varrow::http::Reply::error(status, text);
  reply.response.body = std::move(text);
  return reply;
}

// The waiter and the deadline, met on one strand.
template <class Waited>
struct AckRace {
  explicit AckRace(const net::any_io_executor& strand) : deadline(strand) {}
  net::steady_timer deadline;
  std::optional<Waited> waited;
};

template <class Waited>
net::awaitable<void> settle(std::shared_ptr<AckRace<Waited>> race, net::awaitable<Waited> waiting) {
  race->waited = co_await std::move(waiting);
  race->deadline.cancel();
}

// Runs `waiting` (which queues, then waits for the rows) and gives up on it
// after `limit`. Run on a strand of its own: the waiter runs there too, so it
// cannot settle between the look at `waited` and the start of the deadline's
// wait, which its cancel would then miss. The waiter only suspends after its
// submission was queued, so a time-out always leaves it queued.
template <class Waited>
net::awaitable<std::optional<Waited>> at_most(net::awaitable<Waited> waiting, std::chrono::seconds limit) {
  const net::any_io_executor strand = co_await net::this_coro::executor;
  auto race = std::make_shared<AckRace<Waited>>(strand);
  race->deadline.expires_after(limit);
  // The waiter outlives this call when the time runs out: it holds the
  // receipts until the pipeline settles them, and the answer then goes nowhere.
  spawn_detached(strand, settle(race, std::move(waiting)), "acknowledgement of stored requests");
  if (!race->waited) co_await race->deadline.async_wait(use_tuple);
  co_return std::move(race->waited);
}

template <class Waited>
net::awaitable<std::optional<Waited>> wait_per_state(const State& state, net::awaitable<Waited> waiting) {
  // No deadline, so no timer: nothing beyond the wait itself per request.
  if (state.ack_timeout.count() == 0) co_return co_await std::move(waiting);
  const net::any_io_executor executor = co_await net::this_coro::executor;
  co_return co_await net::co_spawn(net::make_strand(executor), at_most(std::move(waiting), state.ack_timeout),
                                   net::use_awaitable);
}

// The sender travels by value in the coroutine's frame: the wait may outlive
// the request that started it.
net::awaitable<RequestSender::Waiting> one(RequestSender sender, LogRequest request, std::size_t wire_bytes) {
  co_return co_await sender.submit_and_wait(std::move(request), wire_bytes);
}

net::awaitable<RequestSender::BatchWaiting> many(RequestSender sender, std::vector<SizedRequest> batch) {
  co_return co_await sender.submit_batch_and_wait(std::move(batch));
}

}  // namespace

std::variant<std::string, varrow::http::Reply> decoded_body(varrow::http::Request& request, const State& state) {
  if (request.body_error) return with_text(400, *request.body_error);
  const std::string* header = request.header("Content-Encoding");
  if (header == nullptr) return std::move(request.body);
  const auto encoding = formats::content_encoding(*header);
  if (!encoding) return with_text(415, fmt::format("unsupported Content-Encoding {}: use gzip or deflate", *header));
  if (*encoding == formats::ContentEncoding::Identity) return std::move(request.body);
  auto inflated = formats::decompress(request.body, *encoding, state.max_decompressed_bytes);
  if (!inflated) {
    const bool too_large = inflated.error().kind == formats::DecompressError::Kind::TooLarge;
    return with_text(too_large ? 413 : 400, std::move(inflated.error().text));
  }
  request.body.clear();
  request.body.shrink_to_fit();
  return std::move(*inflated);
}

varrow::http::Reply unavailable(std::string failure, unsigned status) {
  auto reply = varrow::http::Reply::error(status, std::move(failure));
  reply.response.append_header("Retry-After", "1");
  return reply;
}

varrow::http::Reply refused(Admission admission, const State& state, metrics::AdapterMetrics& counts,
                            unsigned full_status) {
  if (admission == Admission::Closed) {
    counts.rejected_stopping.inc();
    return unavailable("the service is stopping");
  }
  counts.rejected_backlog_full.inc();
  if (const auto count = state.refused->note()) {
    log::warn(kLogTarget, "Request backlog full ({} bytes): refused {} requests with {}",
              state.sender.backlog().bytes(), count, full_status);
  }
  return unavailable("the request backlog is full", full_status);
}

net::awaitable<std::optional<RequestSender::Waiting>> queue_and_wait(const State& state, LogRequest request,
                                                                     std::size_t wire_bytes) {
  return wait_per_state(state, one(state.sender, std::move(request), wire_bytes));
}

net::awaitable<std::optional<RequestSender::BatchWaiting>> queue_batch_and_wait(const State& state,
                                                                                std::vector<SizedRequest> batch) {
  return wait_per_state(state, many(state.sender, std::move(batch)));
}

}  // namespace varrow::ingest::http
