#include "query/failure.hpp"

namespace varrow::query {

http::Reply store_failure(const db::Error& error) {
  auto reply = http::Reply::error(500, error.display());
  if (error.cancelled) {
    reply.response.body =
        R"({"error":"the query timed out: it ran longer than the query time limit (api.query_timeout_s) and was cancelled; )"
        R"(narrow it with min_time, max_time or apps[], or raise the limit"})";
  }
  return reply;
}

}  // namespace varrow::query
