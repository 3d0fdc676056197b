#include "api/http/get_logs.hpp"

#include "api/http/query.hpp"
#include "log.hpp"
#include "log_record.hpp"

namespace varrow::api::http::get_logs {
namespace {
constexpr std::string_view kTarget = "varrow::api::http::get_logs";
}

boost::asio::awaitable<http_server::Reply> handle(http_server::Request& request, const State& state) {
  auto query = Query::decode(request.query());
  if (!query) co_return http_server::Reply::error(400, std::move(query.error()));
  auto filter = to_filter(std::move(*query));
  if (!filter) co_return http_server::Reply::error(400, std::move(filter.error()));

  auto lease = co_await state.pool->get();
  if (!lease) {
    log::warn(kTarget, "Could not get db client from pool");
    co_return http_server::Reply::error(500, "");
  }
  auto records = co_await (*lease)->get_logs(*filter);
  if (!records) co_return http_server::Reply::error(500, records.error().display());

  auto reply = http_server::Reply::with_status(200);
  reply.response.body = records_to_json(*records);
  co_return reply;
}

}  // namespace varrow::api::http::get_logs
