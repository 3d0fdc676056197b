/*
 * Reads the YAML mapping of the HTTP adapter's section into an HttpAdapterConfig by pairing its
 * keys with members, defaults and limits for read_record, whose error text, if any, is the result.
 */
#include "config/http_adapter.hpp"

#include "config/config.hpp"
#include "config/sections.hpp"
#include "config/yaml_fields.hpp"

namespace varrow::config::detail {
namespace {

constexpr std::array<Choice<AckMode>, 2> kAckModes{{{"accepted", AckMode::Accepted}, {"stored", AckMode::Stored}}};

}  // namespace

std::optional<std::string> read_section(const YAML::Node& node, HttpAdapterConfig& out) {
  // Zero is accepted for ack_timeout_s, where it means no limit, but not for
  // max_decompressed_bytes, which must lie between 1024 bytes and 1 TiB. The shift starts from a
  // 64-bit one because 1 << 40 does not fit a 32-bit int.
  const FieldReader fields[] = {
      text_field("host", out.host, default_host()),
      port_field("port", out.port, HttpAdapterConfig::default_port),
      choice_field("ack", out.ack, AckMode::Accepted, kAckModes),
      count_field("ack_timeout_s", out.ack_timeout_s, 0, 0, max_time_limit_s),
      count_field("max_decompressed_bytes", out.max_decompressed_bytes,
                  HttpAdapterConfig::default_max_decompressed_bytes, 1024, std::uint64_t{1} << 40),
  };
  return read_record(node, "HttpAdapterConfig", fields);
}

}  // namespace varrow::config::detail
