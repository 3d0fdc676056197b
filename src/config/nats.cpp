#include "config/nats.hpp"

#include "config/mod.hpp"
#include "config/sections.hpp"
#include "config/yaml_fields.hpp"

namespace varrow::config {

std::string default_prefix() { return "vrow.message."; }

namespace detail {

std::optional<std::string> read_section(const YAML::Node& node, NatsConfig& out) {
  const FieldReader fields[] = {
      text_field("host", out.host, default_host()),
      port_field("port", out.port, NatsConfig::default_port),
      text_field("topic_prefix", out.topic_prefix, default_prefix()),
  };
  return read_record(node, "NatsConfig", fields);
}

}  // namespace detail
}  // namespace varrow::config
