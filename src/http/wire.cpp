/*
 * Appends an HTTP answer's head to the caller's string piece by piece, with numbers formatted in a
 * small stack buffer instead of a temporary string.
 */
#include "http/wire.hpp"

#include <charconv>

#include <boost/beast/http/status.hpp>

namespace varrow::http {
namespace {

void append_number(std::string& out, std::size_t n) {
  // A 64-bit size_t needs at most 20 digits, so to_chars has room for any value.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

}  // namespace

void append_head(std::string& out, unsigned status, const std::vector<Header>& headers, const Framing& framing) {
  out.append("HTTP/");
  // Two decimal digits hold the version: 11 splits into 1 and 1, giving "HTTP/1.1".
  append_number(out, framing.version / 10);
  out.push_back('.');
  append_number(out, framing.version % 10);
  out.push_back(' ');
  append_number(out, status);
  out.push_back(' ');
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& h : headers) {
    out.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  // HTTP/1.1 keeps a connection open unless told, HTTP/1.0 closes it unless told.
  if (framing.version >= 11 && !framing.keep_alive) out.append("Connection: close\r\n");
  if (framing.version < 11 && framing.keep_alive) out.append("Connection: keep-alive\r\n");
  out.append("Content-Length: ");
  append_number(out, framing.content_length);
  // The second line end is the blank line that closes the head, so no field can follow.
  out.append("\r\n\r\n");
}

}  // namespace varrow::http
