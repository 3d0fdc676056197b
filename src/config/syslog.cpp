/*
 * Fills a SyslogConfig from its YAML section: each field reader checks one key and writes the
 * record directly, or stores the default when the key is absent, and read_record returns the first
 * failure.
 */
#include "config/syslog.hpp"

#include "config/config.hpp"
#include "config/sections.hpp"
#include "config/yaml_fields.hpp"

namespace varrow::config {

// The length test comes first so that digit() never reads past a short text. Hours end at 23 and
// minutes at 59: "+05:30" passes, "+5:30" and "+24:00" do not.
bool valid_zone(const std::string& zone) {
  if (zone == "local" || zone == "UTC" || zone == "Z") return true;
  auto digit = [&](std::size_t i) { return zone[i] >= '0' && zone[i] <= '9'; };
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digit(1) && digit(2) && zone[3] == ':' && digit(4) &&
         digit(5) && (zone[1] - '0') * 10 + (zone[2] - '0') <= 23 && zone[4] <= '5';
}

namespace detail {
namespace {

FieldReader optional_port_field(std::string_view key, std::optional<std::uint16_t>& target) {
  return {key, [key, &target](const YAML::Node* node) -> std::optional<std::string> {
            if (node == nullptr) {
              target.reset();
              return std::nullopt;
            }
            std::uint16_t port = 0;
            // The default 0 is never used, as an absent key has already returned; a port written
            // as 0 is kept as 0, not as nothing.
            if (auto failure = port_field(key, port, 0).assign(node)) return failure;
            target = port;
            return std::nullopt;
          }};
}

FieldReader zone_field(std::string_view key, std::string& target) {
  return {key, [key, &target](const YAML::Node* node) -> std::optional<std::string> {
            std::string zone;
            if (auto failure = text_field(key, zone, "local").assign(node)) return failure;
            // An absent key yields "local", which passes, so node is not null here.
            if (!valid_zone(zone)) return at(*node, "invalid value, expected local, UTC or an offset such as +01:00");
            target = std::move(zone);
            return std::nullopt;
          }};
}

}  // namespace

std::optional<std::string> read_section(const YAML::Node& node, SyslogConfig& out) {
  const FieldReader fields[] = {
      text_field("host", out.host, default_host()),
      optional_port_field("tcp_port", out.tcp_port),
      optional_port_field("udp_port", out.udp_port),
      zone_field("rfc3164_zone", out.rfc3164_zone),
      count_field("max_message_bytes", out.max_message_bytes, SyslogConfig::default_max_message_bytes, 480,
                  16 * 1024 * 1024),
  };
  return read_record(node, "SyslogConfig", fields);
}

}  // namespace detail
}  // namespace varrow::config
