#include "http/cors.hpp"

namespace varrow::http {

void cors(Response& response) {
  response.headers.reserve(response.headers.size() + 3);
  response.append_header("Access-Control-Allow-Origin", "*");
  response.append_header("Access-Control-Allow-Headers", "*");
  response.set_header("Content-Type", "application/json");
}

}  // namespace varrow::http
