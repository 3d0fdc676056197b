#pragma once

// What the fuzz targets share: a property check that ends the run the way a
// crash does, so the fuzzing engine keeps the input that broke it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace varrow::fuzz {

template <class... Args>
[[noreturn]] void broken(fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  std::fprintf(stderr, "\n==== property broken: %s\n", text.c_str());
  std::abort();
}

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// True when `line` (from 1) and `column` (bytes from 1, 0 at the very start
// of a line) name a byte of `input`; with `past_end_ok`, also the place just
// after its last byte (where a reader that points at the next byte stands at
// the end of the input). A line's bytes include the line break that ends it.
inline bool inside(std::string_view input, std::size_t line, std::size_t column, bool past_end_ok = false) {
  if (line == 0) return false;
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    std::size_t nl = input.find('\n', start);
    if (nl == std::string_view::npos) return false;
    start = nl + 1;
  }
  std::size_t nl = input.find('\n', start);
  if (nl != std::string_view::npos) return column <= nl + 1 - start;
  return column <= input.size() - start + (past_end_ok ? 1 : 0);
}

}  // namespace varrow::fuzz
