#pragma once

// The standard process numbers every Prometheus client exposes, read from
// /proc when they are exposed.

#include <cstdint>
#include <optional>

namespace varrow::metrics {

struct ProcessStats {
  double cpu_seconds = 0;  // user and system time
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
  double start_time_seconds = 0;  // since the Unix epoch
  std::uint64_t open_fds = 0;
  std::uint64_t max_fds = 0;
};

// Nothing when /proc cannot be read (not mounted, or an unexpected format).
std::optional<ProcessStats> read_process_stats();

}  // namespace varrow::metrics
