#pragma once

// The record's JSON as the live feed sends it (its direct form), as one text.

#include <string>

#include "model/log_record.hpp"

namespace varrow::testing {

inline std::string direct_json(const LogRecord& record) {
  std::string text;
  record.write_json(text);
  return text;
}

}  // namespace varrow::testing
