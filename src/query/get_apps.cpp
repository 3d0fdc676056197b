/*
 * Answers with the application names by leasing a pooled connection, asking the store and writing
 * the JSON array by hand.
 */
#include "query/get_apps.hpp"

#include "log/log.hpp"
#include "model/json_text.hpp"
#include "query/failure.hpp"

namespace varrow::query::get_apps {
namespace {
constexpr std::string_view kTarget = "varrow::api::http::get_apps";
}

boost::asio::awaitable<http::Reply> handle(http::Request&, const State& state) {
  auto lease = co_await state.pool->get();
  if (!lease) {
    log::warn(kTarget, "Could not get db client from pool");
    co_return http::Reply::error(500, "");
  }
  auto apps = co_await (*lease)->get_apps();
  if (!apps) co_return store_failure(apps.error());

  auto reply = http::Reply::with_status(200);
  std::string& body = reply.response.body;
  body.push_back('[');
  for (const auto& app : *apps) {
    // Before the first name the body holds just the bracket, so a size above 1 means an element
    // precedes: a and b give ["a","b"], no names give [].
    if (body.size() > 1) body.push_back(',');
    json_text::append_string(body, app);
  }
  body.push_back(']');
  co_return reply;
}

}  // namespace varrow::query::get_apps
