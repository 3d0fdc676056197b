/*
 * Strict UTF-8 decoding and the checks and trimming built on it. Validation and trimming share
 * decode, which handles one code point and returns 0 for malformed bytes; callers stop at that 0,
 * so they cannot loop without advancing.
 */
#include "model/text.hpp"

#include <cstdint>

namespace varrow::text {
namespace {

// Decodes the code point starting at s[i]; returns its length, 0 when malformed.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t b0 = byte(i);
  std::size_t len;
  // The smallest value that needs this length; anything lower is an overlong form. C0 AF decodes
  // to 0x2F, below 0x80, and is refused.
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Keeps the loop inside the view when a sequence is cut off at the end.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    std::uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The upper bound is needed because lead bytes F5 to F7 pass the mask above.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

// decode reads its first byte unchecked, so the bound is tested here.
std::size_t decode_code_point(std::string_view bytes, std::size_t at, char32_t& cp) {
  return at < bytes.size() ? decode(bytes, at, cp) : 0;
}

std::size_t valid_utf8_prefix(std::string_view bytes) {
  char32_t cp;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII runs are the common case: skip them without decoding.
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = decode(bytes, i, cp);
    if (n == 0) break;
    i += n;
  }
  return i;
}

bool is_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

std::string_view trim_white_space(std::string_view s) {
  char32_t cp;
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = decode(s, begin, cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t n = decode(s, start, cp);
    // A code point ending before `end` means stray continuation bytes follow it; they must not be
    // cut off along with a space.
    if (n == 0 || start + n != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace varrow::text
