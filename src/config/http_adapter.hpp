#pragma once

#include <cstdint>
#include <string>

namespace varrow::config {

// When POST /log answers 201: once the request is queued for storing, or once
// its row is committed.
enum class AckMode : std::uint8_t { Accepted, Stored };

struct HttpAdapterConfig {
  static constexpr std::uint16_t default_port = 8021;

  std::string host;
  std::uint16_t port = default_port;
  AckMode ack = AckMode::Accepted;

  bool operator==(const HttpAdapterConfig&) const = default;
};

}  // namespace varrow::config
