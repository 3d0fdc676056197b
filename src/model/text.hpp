#pragma once

#include <cstddef>
#include <string_view>

namespace varrow::text {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_utf8(std::string_view bytes);

// Decodes the code point that starts at `bytes[at]` into `cp`; returns its
// length in bytes, or 0 when no well-formed UTF-8 code point starts there.
std::size_t decode_code_point(std::string_view bytes, std::size_t at, char32_t& cp);

// The length of the longest well-formed UTF-8 prefix of `bytes`.
std::size_t valid_utf8_prefix(std::string_view bytes);

// Removes leading and trailing characters with the Unicode White_Space
// property. `s` must be valid UTF-8.
std::string_view trim_white_space(std::string_view s);

}  // namespace varrow::text
