#include "config/pipeline.hpp"

#include "config/sections.hpp"
#include "config/yaml_fields.hpp"

namespace varrow::config::detail {

std::optional<std::string> read_section(const YAML::Node& node, PipelineConfig& out) {
  // A batch bound of zero would store nothing; a backlog of zero bytes would
  // refuse everything.
  constexpr std::uint64_t kMax = std::uint64_t{1} << 50;
  const FieldReader fields[] = {
      count_field("batch_max_requests", out.batch_max_requests, PipelineConfig::default_batch_max_requests, 1, 100000),
      count_field("batch_max_bytes", out.batch_max_bytes, PipelineConfig::default_batch_max_bytes, 1, kMax),
      count_field("queue_max_bytes", out.queue_max_bytes, PipelineConfig::default_queue_max_bytes, 1, kMax),
      count_field("stop_timeout_s", out.stop_timeout_s, PipelineConfig::default_stop_timeout_s, 0, 86400),
  };
  return read_record(node, "PipelineConfig", fields);
}

}  // namespace varrow::config::detail
