/*
 * Builds error replies that give the client an explanation in JSON and keep the detail apart from
 * it.
 */
#include "query/failure.hpp"

#include <fmt/format.h>

#include "model/json_text.hpp"

namespace varrow::query {

http::Reply explained(unsigned status, std::string text, std::string_view detail) {
  auto reply = http::Reply::error(status, detail.empty() ? text : fmt::format("{} ({})", text, detail));
  // The body gets the text without the detail: "a" with detail "b" is passed on above as "a (b)",
  // but answered as {"error":"a"}.
  std::string& body = reply.response.body;
  body = "{\"error\":";
  json_text::append_string(body, text);
  body.push_back('}');
  return reply;
}

http::Reply store_failure(const db::Error& error) {
  if (!error.cancelled) return http::Reply::error(500, error.display());
  auto reply = explained(500,
                         "the query timed out: it ran longer than the query time limit (api.query_timeout_s) and was "
                         "cancelled; narrow it with min_time, max_time or apps[], or raise the limit");
  // The body keeps the advice for the client, while the failure carries the store's own text.
  reply.failure = error.display();
  return reply;
}

}  // namespace varrow::query
