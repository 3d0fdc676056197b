/*
 * Implements the lookups on the plain request and response values. Header searches are linear and
 * share same_name, so reading and replacing agree on which names are equal.
 */
#include "http/message.hpp"

#include <algorithm>

namespace varrow::http {
namespace {

// Field names are ASCII tokens: folded without the locale's tolower, which
// costs a call per character on a lookup done several times per request.
constexpr unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace

// The view points into `target` and is valid only while that string is unchanged. Without a "?" it
// covers the whole target.
std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  std::string_view t = target;
  auto mark = t.find('?');
  return mark == std::string_view::npos ? std::string_view{} : t.substr(mark + 1);
}

// The pointer leads into `headers`, so a change to that list may invalidate it.
const std::string* Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (same_name(h.name, name)) return &h.value;
  }
  return nullptr;
}

void Response::append_header(std::string name, std::string value) {
  headers.push_back(Header{std::move(name), std::move(value)});
}

// The new header goes to the end, not to the old one's place. `name` must not view a header held
// here, as the erasing comes before the copy.
void Response::set_header(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return same_name(h.name, name); });
  headers.push_back(Header{std::string(name), std::move(value)});
}

const std::string* Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (same_name(h.name, name)) return &h.value;
  }
  return nullptr;
}

}  // namespace varrow::http
