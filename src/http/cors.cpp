/*
 * Adds the cross-origin and content type headers to a response; cors_for picks the variant from
 * the gate's state at the moment it is called.
 */
#include "http/cors.hpp"

namespace varrow::http {
namespace {

// Content-Type replaces the handler's own; the other two are appended, so a second run would
// duplicate them.
void cors_allowing(Response& response, const char* headers) {
  response.headers.reserve(response.headers.size() + 3);
  response.append_header("Access-Control-Allow-Origin", "*");
  response.append_header("Access-Control-Allow-Headers", headers);
  response.set_header("Content-Type", "application/json");
}

}  // namespace

void cors(Response& response) { cors_allowing(response, "*"); }

void cors_with_authorization(Response& response) { cors_allowing(response, "*, Authorization"); }

ResponseStep cors_for(const auth::GateHandle& gate) {
  if (gate && gate->enabled()) return cors_with_authorization;
  return cors;
}

}  // namespace varrow::http
