#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filter/log_filter.hpp"
#include "model/date_time.hpp"
#include "model/log_request.hpp"
#include "model/result.hpp"

namespace varrow::filter {

// The filters of the log listing as its query string gives them; an absent
// member imposes no condition.
struct Query {
  std::optional<std::int64_t> last_loaded_record;
  std::optional<DateTime> min_time;  // UTC
  std::optional<DateTime> max_time;  // UTC
  std::optional<std::vector<std::string>> apps;
  std::optional<std::string> search_regex;
  std::optional<std::vector<std::string>> meta;  // "key:value" entries, not yet split

  // Decodes a query string (the text after "?", without it). Pairs are "&"
  // separated, "+" is a space and %XX a byte; keys may carry a list suffix,
  // name[] or name[n]. Names other than the members are ignored, but
  // conflicting pairs fail whatever the name. The error describes the fault.
  static Result<Query, std::string> decode(std::string_view query_string);

  bool operator==(const Query&) const = default;
};

// The query string of a live feed connection: the listing's names, decoded by
// the same rules, plus `min_level` (0 to 3: records of that level and above)
// and `after_id` (a signed 64-bit id: first the stored records after it).
// Both are single values; empty ones are absent like any other.
struct FeedQuery {
  Query filters;
  std::optional<Level> min_level;
  std::optional<std::int64_t> after_id;

  static Result<FeedQuery, std::string> decode(std::string_view query_string);

  bool operator==(const FeedQuery&) const = default;
};

inline constexpr std::string_view key_val_format_error = "metadata key value must be in format key:value";

// Splits one meta entry at its first ":"; the value may hold further colons.
// No trimming; either side may be empty. An entry without ":" fails.
Result<std::pair<std::string, std::string>, std::string> parse_key_val(std::string_view entry);

// The listing's filter: meta entries split in order, the first bad one failing.
Result<LogFilter, std::string> to_filter(Query query);
// The feed's filter, with its minimum level. `last_loaded_record` fails: it
// pages the listing, and a feed resumes with `after_id`.
Result<LogFilter, std::string> to_filter(FeedQuery query);

// A listing's query string, decoded into its filter in one step.
Result<LogFilter, std::string> decode_listing(std::string_view query_string);

}  // namespace varrow::filter
