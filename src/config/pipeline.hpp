#pragma once

#include <cstdint>

namespace varrow::config {

// How the storage pipeline groups requests into transactions and how much it
// may hold before ingestion pushes back.
struct PipelineConfig {
  static constexpr std::uint64_t default_batch_max_requests = 1000;
  static constexpr std::uint64_t default_batch_max_bytes = 4ull << 20;
  static constexpr std::uint64_t default_queue_max_bytes = 256ull << 20;
  static constexpr std::uint64_t default_stop_timeout_s = 30;

  std::uint64_t batch_max_requests = default_batch_max_requests;
  std::uint64_t batch_max_bytes = default_batch_max_bytes;
  std::uint64_t queue_max_bytes = default_queue_max_bytes;
  std::uint64_t stop_timeout_s = default_stop_timeout_s;

  bool operator==(const PipelineConfig&) const = default;
};

}  // namespace varrow::config
