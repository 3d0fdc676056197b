#pragma once

// The partitions of log_records by day, as the service keeps them: what they
// are called, which of a table's partitions are the service's own, and what
// one maintenance pass creates and drops. No I/O here; retention reads the
// catalog, asks plan_partitions, and runs the DDL.
//
// A partition is the service's own only when its name is
// log_records_pYYYYMMDD and its range is exactly that UTC day. Only those
// are ever dropped: a partition someone else made, however named, is left
// alone, and while one exists the service creates none either, so that its
// days do not get in the way of another scheme's ranges (monthly partitions
// made from cron, say).

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varrow::db::postgres {

using std::chrono::sys_days;
using std::chrono::sys_seconds;

// "log_records_p20261217".
std::string day_partition_name(sys_days day);

// The day a name of the pattern stands for; nothing for any other name,
// including a well-formed one of a day that does not exist (20260230).
std::optional<sys_days> day_of_partition_name(std::string_view name);

// One partition of log_records as the catalog describes it.
struct PartitionInfo {
  std::string name;
  bool is_default = false;
  // The range's bounds in seconds since 1970, UTC; nothing for the default
  // partition and for a bound that is not a finite instant (MINVALUE, say).
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
  // Its bare name leads to this very table, so DDL naming it acts on it (and
  // not on a table of the same name earlier in the search path).
  bool reachable_by_name = true;
};

// The day a partition holds if it is one of the service's own.
std::optional<sys_days> own_day(const PartitionInfo& partition);

struct PartitionPlan {
  std::vector<sys_days> create;  // oldest first
  std::vector<sys_days> drop;    // oldest first
  // A partition the service did not make, when there is one: nothing is
  // created while it exists.
  std::optional<std::string> foreign;
};

// What to do to `partitions` at `now`: create the missing days from today to
// `days_ahead` days after it (none when `days_ahead` is 0 or a foreign
// partition exists); drop the own partitions whose whole day lies before
// `expire_before` (none without it).
PartitionPlan plan_partitions(std::span<const PartitionInfo> partitions, sys_seconds now, std::uint64_t days_ahead,
                              std::optional<sys_seconds> expire_before);

// The instant before which records expire: `max_age` before `now`, or with
// `whole_days` the start of the UTC day that holds that instant, so that a
// day goes only once all of it is past the age.
sys_seconds expiry_cutoff(sys_seconds now, std::chrono::seconds max_age, bool whole_days);

// The DDL of a day's partition, built from the day alone. Creating also moves
// into it the rows of that day that wait in the default partition (they would
// otherwise make the creation fail); the statements run in this order in one
// transaction, with the parent locked.
std::vector<std::string> create_day_partition_sql(sys_days day);
std::string drop_day_partition_sql(sys_days day);

}  // namespace varrow::db::postgres
