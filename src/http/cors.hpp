#pragma once

#include "http/message.hpp"

namespace varrow::http {

// The response step of both servers: lets any origin read every answer, and
// marks every body as JSON, error texts and empty bodies included.
void cors(Response& response);

}  // namespace varrow::http
