#pragma once

// The volume over time (PostgresAdapter::get_volume): records counted per
// bucket and level. Counted from the rollup table log_volume (sql/schema.sql)
// when the filter holds only time bounds and applications and the bucket is a
// whole number of minutes, else from log_records with the listing's
// conditions. Both are counted by the server; no record comes to the service.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "db/error.hpp"
#include "db/port.hpp"
#include "model/result.hpp"

namespace varrow::db::postgres {

// The widths of the rollup's rows in seconds, coarsest first. Each divides the
// ones before it, and each bucket starts at a multiple of its width since the
// Unix epoch.
inline constexpr std::array<std::int64_t, 3> kRollupWidths{86400, 3600, 60};

// One part of a time range. A rollup part is counted from the rollup's rows
// of `rollup_width_s` whose bucket starts in [from, to); a part of records
// (`rollup_width_s` 0) from the records strictly between `from` and `to`.
// An absent end is unbounded. Times in microseconds since the Unix epoch.
struct RangePart {
  std::int64_t rollup_width_s = 0;
  std::optional<std::int64_t> from_micros;
  std::optional<std::int64_t> to_micros;

  bool operator==(const RangePart&) const = default;
};

// Splits the range strictly between `after` and `before` (absent: unbounded)
// into parts that together hold every instant of it once: the whole buckets
// of the coarsest rollup width that divides `width_s` and fits, then those of
// finer ones toward the edges, and at the edges the records of less than a
// minute that no whole rollup bucket holds. Only widths that divide `width_s`
// are used, so every rollup row lies within one answer bucket. With none
// (a width that is no whole number of minutes) the whole range is one part of
// records. Empty when the range holds no instant.
std::vector<RangePart> split_range(std::optional<std::int64_t> after_micros, std::optional<std::int64_t> before_micros,
                                   std::int64_t width_s);

// Whether the database keeps the rollup: the table and its insert and delete
// triggers, enabled. Answers one int8 row: 1 or 0.
extern const char* const kRollupPresentSql;

// The answer's rows, oldest first: a bucket start (timestamptz) and the four
// counts (int8) of each bucket, from a binary result.
Result<std::vector<VolumeBucket>, Error> buckets_from_result(const PGresult* result);

}  // namespace varrow::db::postgres
