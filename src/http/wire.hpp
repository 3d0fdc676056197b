#pragma once

// The bytes of an answer's head, written straight into a buffer the caller
// keeps: no field container is built and freed per answer.

#include <cstddef>
#include <string>
#include <vector>

#include "http/message.hpp"

namespace varrow::http {

// The framing of one answer. `version` is the request's (11 for HTTP/1.1).
struct Framing {
  unsigned version = 11;
  bool keep_alive = true;
  std::size_t content_length = 0;
};

// Appends the status line, `headers` in their order, the Connection field the
// version needs to say `keep_alive` (none when it is the version's default),
// Content-Length and the blank line. A status without a standard reason
// phrase gets "<unknown-status>".
void append_head(std::string& out, unsigned status, const std::vector<Header>& headers, const Framing& framing);

}  // namespace varrow::http
