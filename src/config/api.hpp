#pragma once

#include <cstdint>
#include <string>

namespace varrow::config {

struct ApiConfig {
  static constexpr std::uint16_t default_port = 8022;
  static constexpr std::uint16_t default_ws_port = 8023;

  std::string host;
  std::uint16_t port = default_port;
  std::string ws_host;
  std::uint16_t ws_port = default_ws_port;

  bool operator==(const ApiConfig&) const = default;
};

}  // namespace varrow::config
