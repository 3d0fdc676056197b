#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/date_time.hpp"
#include "model/log_request.hpp"

namespace varrow::filter {

// Which records a client asked for: the one description of a filter, decoded
// once from a query string and taken as it is by the listing, the volume
// counts, the live feed's replay and its matcher of live records. An absent
// member imposes no condition.
struct LogFilter {
  // The listing pages by it; the feed refuses it.
  std::optional<std::int64_t> last_loaded_record;
  std::optional<DateTime> min_time;  // UTC, exclusive, on the effective time
  std::optional<DateTime> max_time;  // UTC, exclusive, on the effective time
  // Exact names; an empty list imposes no condition.
  std::optional<std::vector<std::string>> apps;
  // A PostgreSQL regular expression the message must match.
  std::optional<std::string> search_regex;
  // Each top-level metadata member's text must equal the value.
  std::vector<std::pair<std::string, std::string>> meta;
  // Records of this level and above; only the feed's query string sets it.
  Level min_level = Level::Debug;

  bool operator==(const LogFilter&) const = default;
};

}  // namespace varrow::filter
