#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/port.hpp"
#include "http/message.hpp"
#include "model/result.hpp"
#include "query/state.hpp"

namespace varrow::query::get_volume {

// The widest bucket: a year of seconds.
inline constexpr std::int64_t max_bucket_s = 31'536'000;
// The most buckets an answer may span, so that it stays bounded.
inline constexpr std::int64_t max_buckets = 10'000;

// The `bucket` of a query string: a whole number of seconds from 1 to
// max_bucket_s, written in plain digits, given once. The error describes the
// fault.
Result<std::chrono::seconds, std::string> read_bucket(std::string_view query_string);

// The answer's body: {"bucket":N,"buckets":[{"t":"...Z","counts":[d,i,w,e]},...]}.
std::string volume_to_json(std::chrono::seconds width, const db::Volume& volume);

// GET "/volume": the records that pass the listing's filters counted per
// level in buckets of `bucket` seconds over the whole range, oldest bucket
// first, only buckets with a record. The query string is the listing's
// (decoded alike, refused alike) plus `bucket`; `last_loaded_record`, which
// pages a listing, is refused. An answer that would span more than
// max_buckets buckets is refused, before a connection is taken when both
// time bounds are given. Refusals answer 400 with a JSON body naming the
// fault; a statement cut by the query time limit answers 500 with a body
// saying so; other failures answer 500 with an empty body.
boost::asio::awaitable<http::Reply> handle(http::Request& request, const State& state);

}  // namespace varrow::query::get_volume
