#pragma once

// Records and their parts as tests write them.

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "model/log_record.hpp"

namespace varrow::testing {

// The record's JSON as the live feed sends it (its direct form), as one text.
inline std::string direct_json(const LogRecord& record) {
  std::string text;
  record.write_json(text);
  return text;
}

// A time written in the request's format; a test that writes one wrong fails.
inline DateTime at(std::string_view text) {
  auto parsed = DateTime::parse(text);
  if (!parsed) throw std::runtime_error(parsed.error());
  return *parsed;
}

// As a batch limit: everything a queue holds.
inline constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

}  // namespace varrow::testing
