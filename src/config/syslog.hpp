#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace varrow::config {

// Syslog ingestion (RFC 5424 and RFC 3164), on only when the section is
// present and names a port.
struct SyslogConfig {
  static constexpr std::uint64_t default_max_message_bytes = 64 * 1024;

  std::string host;
  // Each listener only when its port is given.
  std::optional<std::uint16_t> tcp_port;
  std::optional<std::uint16_t> udp_port;
  // The zone of RFC 3164 times, which carry none: "local" (the machine's
  // zone at the time of receipt), "UTC" or a fixed offset "+hh:mm"/"-hh:mm".
  std::string rfc3164_zone = "local";
  // A longer message is dropped and counted (a TCP stream whose octet count
  // says more is closed).
  std::uint64_t max_message_bytes = default_max_message_bytes;

  bool operator==(const SyslogConfig&) const = default;
};

// True for the forms rfc3164_zone takes.
bool valid_zone(const std::string& zone);

}  // namespace varrow::config
