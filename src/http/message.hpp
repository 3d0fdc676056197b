#pragma once

// The request and response as handlers see them: plain values, free of the
// wire library, so that handlers and response steps compile (and are tested)
// without it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varrow::http {

enum class Method : std::uint8_t { Get, Head, Post, Put, Delete, Options, Patch, Connect, Trace, Other };

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  Method method = Method::Get;
  std::string method_text;      // as sent, also for methods without an enumerator
  std::string target;           // path and query string, as sent
  std::vector<Header> headers;  // the request's header fields, in the order sent
  std::string body;
  // Set when the body could not be read whole (the connection failed or the
  // framing was broken); `body` then holds only what arrived, and the
  // connection is closed after the answer.
  std::optional<std::string> body_error;

  // The target up to the first "?".
  std::string_view path() const;
  // The text after the first "?"; empty when there is none.
  std::string_view query() const;
  // The first header field of that name (compared without regard to case), or nullptr.
  const std::string* header(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;  // in the order they are sent
  std::string body;

  void append_header(std::string name, std::string value);
  // Removes every header of that name (compared without regard to case),
  // then appends the new one.
  void set_header(std::string_view name, std::string value);
  // The first header of that name, or nullptr.
  const std::string* header(std::string_view name) const;
};

// What a handler hands back: the response and, for an error answer, the reason
// for it. The reason goes to the request log only, never to the client.
struct Reply {
  Response response;
  std::string failure;

  static Reply with_status(unsigned status) { return Reply{Response{status, {}, {}}, {}}; }
  static Reply error(unsigned status, std::string failure) {
    return Reply{Response{status, {}, {}}, std::move(failure)};
  }
};

}  // namespace varrow::http
