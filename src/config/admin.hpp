#pragma once

#include <cstdint>
#include <string>

namespace varrow::config {

// The operators' listener: health, readiness and metrics.
struct AdminConfig {
  static constexpr std::uint16_t default_port = 8024;

  std::string host;
  std::uint16_t port = default_port;

  bool operator==(const AdminConfig&) const = default;
};

}  // namespace varrow::config
