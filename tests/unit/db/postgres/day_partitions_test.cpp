// The day partitions' names and what a maintenance pass creates and drops,
// without a server.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "db/postgres/day_partitions.hpp"

using namespace varrow::db::postgres;
using namespace std::chrono;

namespace {

constexpr std::int64_t kDay = 86400;

sys_days date(int y, unsigned m, unsigned d) { return sys_days(year(y) / month(m) / day(d)); }

std::int64_t at(sys_days d) { return sys_seconds(d).time_since_epoch().count(); }

// A partition as the service makes it for `d`.
PartitionInfo own(sys_days d) { return PartitionInfo{day_partition_name(d), false, at(d), at(d) + kDay, true}; }

PartitionInfo default_partition() {
  return PartitionInfo{"log_records_default", true, std::nullopt, std::nullopt, true};
}

std::vector<std::string> names(const std::vector<sys_days>& days) {
  std::vector<std::string> out;
  for (auto d : days) out.push_back(day_partition_name(d));
  return out;
}

}  // namespace

TEST(DayPartitions, NamesFollowOnePatternAndOnlyRealDaysMatchIt) {
  for (sys_days d : {date(2026, 12, 17), date(2024, 2, 29), date(1999, 1, 1), date(2100, 12, 31)}) {
    const std::string name = day_partition_name(d);
    EXPECT_EQ(name.rfind("log_records_p", 0), 0u) << name;
    EXPECT_EQ(day_of_partition_name(name), d) << name;
  }
  EXPECT_EQ(day_partition_name(date(2026, 1, 5)), "log_records_p20260105");
  for (const char* name :
       {"log_records_p2026121", "log_records_p202612170", "log_records_p20260230", "log_records_p20261317",
        "log_records_p20261200", "log_records_p2026121x", "log_records_p+0261217", "log_records_default",
        "Log_records_p20261217", "xlog_records_p20261217", "log_records_p20261217 ", "log_records_2026_12"}) {
    EXPECT_EQ(day_of_partition_name(name), std::nullopt) << name;
  }
}

// Only a partition both named and bounded as the service makes it is its own.
TEST(DayPartitions, OwnPartitionsAreNamedAndBoundedByTheirDay) {
  const sys_days d = date(2026, 12, 17);
  struct Case {
    const char* what;
    PartitionInfo partition;
    bool own;
  };
  PartitionInfo unreachable = own(d);
  unreachable.reachable_by_name = false;
  PartitionInfo named_default = own(d);
  named_default.is_default = true;
  const Case cases[] = {
      {"as made", own(d), true},
      {"a month under a day's name", {day_partition_name(d), false, at(d), at(d) + 31 * kDay, true}, false},
      {"another day's range", {day_partition_name(d), false, at(d) + kDay, at(d) + 2 * kDay, true}, false},
      {"an unbounded start", {day_partition_name(d), false, std::nullopt, at(d) + kDay, true}, false},
      {"another name, the day's range", {"log_records_2026_12_17", false, at(d), at(d) + kDay, true}, false},
      {"hidden behind another table of its name", unreachable, false},
      {"the default partition under the pattern", named_default, false},
  };
  for (const auto& c : cases) EXPECT_EQ(own_day(c.partition).has_value(), c.own) << c.what;
}

TEST(DayPartitions, CreatesTheMissingDaysFromTodayOn) {
  const sys_days today = date(2026, 12, 31);
  const sys_seconds now = sys_seconds(today) + hours(23) + minutes(59);
  const std::vector<PartitionInfo> partitions{default_partition(), own(today + days(1)), own(today - days(4))};
  const auto plan = plan_partitions(partitions, now, 3, std::nullopt);
  EXPECT_EQ(names(plan.create), names({today, today + days(2), today + days(3)}));
  EXPECT_TRUE(plan.drop.empty());
  EXPECT_EQ(plan.foreign, std::nullopt);

  EXPECT_TRUE(plan_partitions(partitions, now, 0, std::nullopt).create.empty());
  EXPECT_EQ(names(plan_partitions(std::vector<PartitionInfo>{}, now, 1, std::nullopt).create),
            names({today, today + days(1)}));
}

// A partition of another scheme keeps the service from creating any (its
// days could overlap the other's ranges), but its own expired ones still go.
TEST(DayPartitions, AForeignPartitionStopsCreationButNotDropping) {
  const sys_days today = date(2026, 12, 17);
  const sys_seconds now = sys_seconds(today) + hours(12);
  const PartitionInfo month{"log_records_2026_11", false, at(date(2026, 11, 1)), at(date(2026, 12, 1)), true};
  const std::vector<PartitionInfo> partitions{default_partition(), month, own(date(2026, 10, 1))};
  const auto plan = plan_partitions(partitions, now, 3, sys_seconds(today));
  EXPECT_TRUE(plan.create.empty());
  EXPECT_EQ(plan.foreign, "log_records_2026_11");
  EXPECT_EQ(names(plan.drop), names({date(2026, 10, 1)}));
}

// A day goes once its end is at or before the cut-off; the day holding the
// cut-off and later ones stay, as does anything that is not the service's.
TEST(DayPartitions, DropsOnlyOwnDaysThatEndByTheCutoff) {
  const sys_days today = date(2026, 12, 17);
  const sys_seconds now = sys_seconds(today) + hours(10);
  const sys_seconds cutoff = sys_seconds(today - days(3));  // midnight: day -4 ends exactly there
  std::vector<PartitionInfo> partitions{default_partition()};
  for (int i = -6; i <= 0; ++i) partitions.push_back(own(today + days(i)));
  partitions.push_back({day_partition_name(today - days(30)), false, at(today - days(30)),
                        at(today - days(30)) + 2 * kDay, true});  // a name of the pattern over two days
  const auto plan = plan_partitions(partitions, now, 0, cutoff);
  EXPECT_EQ(names(plan.drop), names({today - days(6), today - days(5), today - days(4)}));

  // One second earlier, the day that ended at the cut-off straddles it.
  EXPECT_EQ(names(plan_partitions(partitions, now, 0, cutoff - seconds(1)).drop),
            names({today - days(6), today - days(5)}));
}

TEST(DayPartitions, TheCutoffFallsToTheStartOfItsDayOnlyForWholeDays) {
  const sys_seconds now = sys_seconds(date(2026, 12, 17)) + hours(10) + seconds(7);
  EXPECT_EQ(expiry_cutoff(now, hours(24 * 30), false), now - hours(24 * 30));
  EXPECT_EQ(expiry_cutoff(now, hours(24 * 30), true), sys_seconds(date(2026, 11, 17)));
  EXPECT_EQ(expiry_cutoff(now, hours(11), true), sys_seconds(date(2026, 12, 16)));
  EXPECT_EQ(expiry_cutoff(now, hours(10) + seconds(7), true), sys_seconds(date(2026, 12, 17)));
}
