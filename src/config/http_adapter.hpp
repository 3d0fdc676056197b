#pragma once

#include <cstdint>
#include <string>

namespace varrow::config {

// When POST /log answers 201: once the request is queued for storing, or once
// its row is committed.
enum class AckMode : std::uint8_t { Accepted, Stored };

struct HttpAdapterConfig {
  static constexpr std::uint16_t default_port = 8021;
  static constexpr std::uint64_t default_max_decompressed_bytes = 64 * 1024 * 1024;

  std::string host;
  std::uint16_t port = default_port;
  AckMode ack = AckMode::Accepted;
  // With ack `stored`, the longest a client waits for its row, in whole
  // seconds; past it the request stays queued and is answered 202. Zero waits
  // without limit.
  std::uint64_t ack_timeout_s = 0;
  // The most a compressed body (Content-Encoding gzip or deflate) may inflate
  // to; past it the request is answered 413.
  std::uint64_t max_decompressed_bytes = default_max_decompressed_bytes;

  bool operator==(const HttpAdapterConfig&) const = default;
};

}  // namespace varrow::config
