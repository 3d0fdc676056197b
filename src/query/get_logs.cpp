/*
 * Turns a listing request into a filter, a store query and a JSON reply, leaving at the first step
 * that fails: 400 for a query string that does not decode, 500 for a missing lease or a failed
 * statement.
 */
#include "query/get_logs.hpp"

#include "filter/query_string.hpp"
#include "log/log.hpp"
#include "model/log_record.hpp"
#include "query/failure.hpp"

namespace varrow::query::get_logs {
namespace {
constexpr std::string_view kTarget = "varrow::api::http::get_logs";
}

boost::asio::awaitable<http::Reply> handle(http::Request& request, const State& state) {
  auto filter = filter::decode_listing(request.query());
  if (!filter) co_return http::Reply::error(400, std::move(filter.error()));

  auto lease = co_await state.pool->get();
  if (!lease) {
    log::warn(kTarget, "Could not get db client from pool");
    co_return http::Reply::error(500, "");
  }
  auto records = co_await (*lease)->get_logs(*filter);
  // A statement cancelled by the time limit gets a JSON body that explains it.
  if (!records) co_return store_failure(records.error());

  auto reply = http::Reply::with_status(200);
  reply.response.body = records_to_json(*records);
  co_return reply;
}

}  // namespace varrow::query::get_logs
