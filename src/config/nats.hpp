#pragma once

#include <cstdint>
#include <string>

namespace varrow::config {

std::string default_prefix();  // "vrow.message."

struct NatsConfig {
  static constexpr std::uint16_t default_port = 4222;

  std::string host;
  std::uint16_t port = default_port;
  std::string topic_prefix;
  // Instances that share a queue group share the messages: each goes to one
  // of them. Empty: a plain subscription, every instance gets every message.
  std::string queue_group;

  bool operator==(const NatsConfig&) const = default;
};

}  // namespace varrow::config
