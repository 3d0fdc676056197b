#pragma once

#include "auth/gate.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"

namespace varrow::http {

// The response step of both servers: lets any origin read every answer, and
// marks every body as JSON, error texts and empty bodies included.
void cors(Response& response);

// The same for a listener that takes tokens: a browser sends Authorization
// only when the preflight's answer names it, which "*" does not.
void cors_with_authorization(Response& response);

// The step for a listener guarded by `guard` (null or disabled: cors).
ResponseStep cors_for(const auth::GateHandle& gate);

}  // namespace varrow::http
