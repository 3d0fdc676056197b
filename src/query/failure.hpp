#pragma once

#include <string>
#include <string_view>

#include "db/error.hpp"
#include "http/message.hpp"

namespace varrow::query {

// A failure the client can act on: its text goes into the body as
// {"error": text}, and with `detail` into the request log.
http::Reply explained(unsigned status, std::string text, std::string_view detail = {});

// The answer to a store operation that failed: 500, with a body that says so
// when the statement ran past the query time limit, so that a client can tell
// a search too broad for the limit from a fault. Other failures keep their
// text for the request log alone.
http::Reply store_failure(const db::Error& error);

}  // namespace varrow::query
