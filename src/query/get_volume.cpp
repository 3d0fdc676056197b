/*
 * Answers volume requests: decodes the listing's filter, reads the bucket width, has the store
 * count, and writes the JSON. The span limit is applied before a connection is leased when both
 * time bounds are given, and again to the span the store reports. The width is read from the same
 * raw query string as the filter.
 */
#include "query/get_volume.hpp"

#include <charconv>

#include <fmt/format.h>

#include "filter/query_string.hpp"
#include "log/log.hpp"
#include "model/json_text.hpp"
#include "query/failure.hpp"

namespace varrow::query::get_volume {
namespace {

constexpr std::string_view kTarget = "varrow::api::http::get_volume";

std::string span_refusal(std::int64_t span, std::chrono::seconds width) {
  return fmt::format(
      "the range spans {} buckets of {} s; at most {} are answered: widen the bucket or narrow the range", span,
      width.count(), max_buckets);
}

}  // namespace

// Walks the pairs without percent-decoding, so the key must be spelled exactly and a value such as
// %360 is refused.
Result<std::chrono::seconds, std::string> read_bucket(std::string_view query_string) {
  std::optional<std::string_view> value;
  while (!query_string.empty()) {
    const auto amp = query_string.find('&');
    const std::string_view pair = query_string.substr(0, amp);
    // After the last pair the rest must be emptied by hand: npos + 1 wraps to 0, so substr would
    // return the whole string and the loop would never end.
    query_string = amp == std::string_view::npos ? std::string_view{} : query_string.substr(amp + 1);
    const auto eq = pair.find('=');
    // Without an equals sign the whole pair is the key, so a bare `bucket` matches and is refused
    // below as empty.
    if (pair.substr(0, eq) != "bucket") continue;
    // An empty value counts as given: `bucket=&bucket=60` is refused here as a repeat.
    if (value) return std::string("`bucket` is given more than once");
    value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
  }
  if (!value || value->empty()) return std::string("`bucket` (the bucket width in seconds) is required");

  const auto refused = [] {
    return fmt::format("`bucket` must be a whole number of seconds from 1 to {}", max_bucket_s);
  };
  std::int64_t seconds = 0;
  const char* end = value->data() + value->size();
  // Parsing stops at the first character that is no digit, so "60s" yields 60 with stop short of
  // end and is refused; a number too large for 64 bits sets ec.
  auto [stop, ec] = std::from_chars(value->data(), end, seconds);
  // from_chars takes a leading minus sign; digits alone are accepted.
  if (ec != std::errc{} || stop != end || value->front() == '-' || seconds < 1 || seconds > max_bucket_s) {
    return refused();
  }
  return std::chrono::seconds(seconds);
}

std::string volume_to_json(std::chrono::seconds width, const db::Volume& volume) {
  // Doubled braces are fmt's escape for single ones: a width of 60 opens the body with
  // {"bucket":60,"buckets":[.
  std::string body = fmt::format("{{\"bucket\":{},\"buckets\":[", width.count());
  bool first = true;
  for (const auto& bucket : volume.buckets) {
    if (!first) body.push_back(',');
    first = false;
    body += "{\"t\":\"";
    std::string time = bucket.start.to_utc().to_rfc3339();
    // The RFC 3339 form of UTC with "Z", as the answer promises.
    if (time.ends_with("+00:00")) time.replace(time.size() - 6, 6, "Z");
    body += time;
    fmt::format_to(std::back_inserter(body), "\",\"counts\":[{},{},{},{}]}}", bucket.counts[0], bucket.counts[1],
                   bucket.counts[2], bucket.counts[3]);
  }
  body += "]}";
  return body;
}

boost::asio::awaitable<http::Reply> handle(http::Request& request, const State& state) {
  // Refused exactly as the listing refuses it.
  auto filter = filter::decode_listing(request.query());
  if (!filter) co_return http::Reply::error(400, std::move(filter.error()));

  // The shared decoder accepts this parameter, so it has to be turned away here.
  if (filter->last_loaded_record) {
    co_return explained(400, "`last_loaded_record` pages a listing; the volume counts the whole range");
  }
  auto width = read_bucket(request.query());
  if (!width) co_return explained(400, std::move(width.error()));
  if (filter->min_time && filter->max_time) {
    // A span of 10000 buckets passes and 10001 is refused.
    const std::int64_t span = db::buckets_between(*filter->min_time, *filter->max_time, *width);
    if (span > max_buckets) co_return explained(400, span_refusal(span, *width));
  }

  auto lease = co_await state.pool->get();
  if (!lease) {
    log::warn(kTarget, "Could not get db client from pool");
    co_return http::Reply::error(500, "");
  }
  auto volume = co_await (*lease)->get_volume(*filter, *width, max_buckets);
  if (!volume) co_return store_failure(volume.error());
  // With a time bound missing the earlier check was skipped, so the span the store reports
  // decides.
  if (volume->span > max_buckets) co_return explained(400, span_refusal(volume->span, *width));

  auto reply = http::Reply::with_status(200);
  reply.response.body = volume_to_json(*width, *volume);
  co_return reply;
}

}  // namespace varrow::query::get_volume
