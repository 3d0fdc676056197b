#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace varrow::config {

struct RetentionConfig {
  // Records whose effective time is older than this are deleted; nothing
  // (the default, written "off") keeps every record.
  std::optional<std::chrono::seconds> max_age;

  bool operator==(const RetentionConfig&) const = default;
};

// "off", or a positive whole number followed by s, m, h, d or w ("30d").
std::optional<std::optional<std::chrono::seconds>> parse_max_age(std::string_view text);

}  // namespace varrow::config
