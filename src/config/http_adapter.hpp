#pragma once

#include <cstdint>
#include <string>

namespace varrow::config {

struct HttpAdapterConfig {
  static constexpr std::uint16_t default_port = 8021;

  std::string host;
  std::uint16_t port = default_port;

  bool operator==(const HttpAdapterConfig&) const = default;
};

}  // namespace varrow::config
