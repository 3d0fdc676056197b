/*
 * Answers with a JSON array of the apps the database lists, or with a 500 when no connection can
 * be borrowed or the query fails.
 */
#include "api/http/get_apps.hpp"

#include "json_text.hpp"
#include "log.hpp"

namespace varrow::api::http::get_apps {
namespace {
constexpr std::string_view kTarget = "varrow::api::http::get_apps";
}

boost::asio::awaitable<http_server::Reply> handle(http_server::Request&, const State& state) {
  auto lease = co_await state.pool->get();
  if (!lease) {
    log::warn(kTarget, "Could not get db client from pool");
    co_return http_server::Reply::error(500, "");
  }
  auto apps = co_await (*lease)->get_apps();
  if (!apps) co_return http_server::Reply::error(500, apps.error().display());

  auto reply = http_server::Reply::with_status(200);
  std::string& body = reply.response.body;
  body.push_back('[');
  for (const auto& app : *apps) {
    // A size above 1 means an entry already follows the bracket, so the comma precedes the second
    // and later ones; no apps give [].
    if (body.size() > 1) body.push_back(',');
    json_text::append_string(body, app);
  }
  body.push_back(']');
  co_return reply;
}

}  // namespace varrow::api::http::get_apps
