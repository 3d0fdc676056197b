#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace varrow::config {

// How retention treats a table partitioned by day: `Exact` deletes every
// record once it is past the maximum age, rows of the partition that holds the
// cut-off included; `WholeDays` lets a record go only with its whole UTC day,
// so that expiry is dropping partitions and never deleting their rows (a
// record then lives up to a day longer than the maximum age).
enum class PartitionExpiry : std::uint8_t { Exact, WholeDays };

struct RetentionConfig {
  static constexpr std::uint64_t default_partitions_ahead = 3;
  static constexpr std::uint64_t max_partitions_ahead = 90;

  // Records whose effective time is older than this are deleted; nothing
  // (the default, written "off") keeps every record.
  std::optional<std::chrono::seconds> max_age;
  // On a table partitioned by day: the service keeps a partition for today
  // and for this many following days (UTC); 0 makes it create none.
  std::uint64_t partitions_ahead = default_partitions_ahead;
  PartitionExpiry partition_expiry = PartitionExpiry::Exact;

  bool operator==(const RetentionConfig&) const = default;
};

// "off", or a positive whole number followed by s, m, h, d or w ("30d").
std::optional<std::optional<std::chrono::seconds>> parse_max_age(std::string_view text);

}  // namespace varrow::config
