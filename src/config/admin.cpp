/*
 * Fills the admin listener's settings from its YAML section, falling back to default_host() and
 * port 8024 for keys left out.
 */
#include "config/admin.hpp"

#include "config/config.hpp"
#include "config/sections.hpp"
#include "config/yaml_fields.hpp"

namespace varrow::config::detail {

std::optional<std::string> read_section(const YAML::Node& node, AdminConfig& out) {
  const FieldReader fields[] = {
      text_field("host", out.host, default_host()),
      port_field("port", out.port, AdminConfig::default_port),
  };
  return read_record(node, "AdminConfig", fields);
}

}  // namespace varrow::config::detail
