#include "db/postgres/day_partitions.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace varrow::db::postgres {
namespace {

using namespace std::chrono;

constexpr std::string_view kPrefix = "log_records_p";
constexpr std::int64_t kDaySeconds = 86400;

std::int64_t seconds_at(sys_days day) { return sys_seconds(day).time_since_epoch().count(); }

sys_days day_holding(sys_seconds instant) { return floor<days>(instant); }

// The day's first instant as a timestamptz literal, at offset zero: the
// server reads it the same whatever the session's time zone.
std::string start_literal(sys_days day) {
  const year_month_day date(day);
  return fmt::format("'{:04}-{:02}-{:02} 00:00:00+00'", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

}  // namespace

std::string day_partition_name(sys_days day) {
  const year_month_day date(day);
  return fmt::format("{}{:04}{:02}{:02}", kPrefix, static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

std::optional<sys_days> day_of_partition_name(std::string_view name) {
  if (name.size() != kPrefix.size() + 8 || name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view digits = name.substr(kPrefix.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  auto number = [&](std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (digits[i] - '0');
    return value;
  };
  const year_month_day date{year(number(0, 4)), month(static_cast<unsigned>(number(4, 2))),
                            day(static_cast<unsigned>(number(6, 2)))};
  if (!date.ok()) return std::nullopt;
  return sys_days(date);
}

std::optional<sys_days> own_day(const PartitionInfo& partition) {
  if (partition.is_default || !partition.reachable_by_name) return std::nullopt;
  const auto day = day_of_partition_name(partition.name);
  if (!day) return std::nullopt;
  const std::int64_t start = seconds_at(*day);
  if (partition.from != start || partition.to != start + kDaySeconds) return std::nullopt;
  return day;
}

PartitionPlan plan_partitions(std::span<const PartitionInfo> partitions, sys_seconds now, std::uint64_t days_ahead,
                              std::optional<sys_seconds> expire_before) {
  PartitionPlan plan;
  std::set<sys_days> own;
  for (const auto& partition : partitions) {
    if (auto day = own_day(partition)) {
      own.insert(*day);
    } else if (!partition.is_default && !plan.foreign) {
      plan.foreign = partition.name;
    }
  }
  if (days_ahead > 0 && !plan.foreign) {
    const sys_days today = day_holding(now);
    for (std::uint64_t i = 0; i <= days_ahead; ++i) {
      const sys_days day = today + days(static_cast<int>(i));
      if (!own.contains(day)) plan.create.push_back(day);
    }
  }
  if (expire_before) {
    for (sys_days day : own) {  // a set: oldest first
      if (sys_seconds(day + days(1)) <= *expire_before) plan.drop.push_back(day);
    }
  }
  return plan;
}

sys_seconds expiry_cutoff(sys_seconds now, seconds max_age, bool whole_days) {
  const sys_seconds cutoff = now - max_age;
  return whole_days ? sys_seconds(day_holding(cutoff)) : cutoff;
}

std::vector<std::string> create_day_partition_sql(sys_days day) {
  const std::string from = start_literal(day);
  const std::string to = start_literal(day + days(1));
  // The temporary table takes the parent's columns in the parent's order, as
  // do DELETE ... RETURNING * through the parent and INSERT without a column
  // list, so the rows go out and back whatever columns the table has. The
  // moved rows keep their ids.
  return {
      "CREATE TEMPORARY TABLE varrow_moving (LIKE log_records) ON COMMIT DROP",
      fmt::format("WITH moved AS (DELETE FROM log_records WHERE COALESCE(log_t, create_t) >= {0} "
                  "AND COALESCE(log_t, create_t) < {1} RETURNING *) "
                  "INSERT INTO varrow_moving SELECT * FROM moved",
                  from, to),
      fmt::format("CREATE TABLE {} PARTITION OF log_records FOR VALUES FROM ({}) TO ({})", day_partition_name(day),
                  from, to),
      // A partition is analysed on its own, with its own statistics targets,
      // which CREATE TABLE does not take from the parent: copy those the
      // schema sets (the metadata column's larger sample), whatever they are.
      fmt::format("DO $$ DECLARE c record; BEGIN "
                  "FOR c IN SELECT attname, attstattarget FROM pg_attribute "
                  "WHERE attrelid = 'log_records'::regclass AND attnum > 0 AND NOT attisdropped "
                  "AND attstattarget >= 0 LOOP "
                  "EXECUTE format('ALTER TABLE %I ALTER COLUMN %I SET STATISTICS %s', '{}', c.attname, "
                  "c.attstattarget); "
                  "END LOOP; END $$",
                  day_partition_name(day)),
      "INSERT INTO log_records OVERRIDING SYSTEM VALUE SELECT * FROM varrow_moving",
  };
}

std::string drop_day_partition_sql(sys_days day) { return fmt::format("DROP TABLE {}", day_partition_name(day)); }

}  // namespace varrow::db::postgres
