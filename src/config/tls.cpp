/*
 * Reads the three file names of the TLS section, then checks them together, since each reader sees
 * only its own key; the files are not opened here.
 */
#include "config/tls.hpp"

#include "config/config.hpp"
#include "config/sections.hpp"
#include "config/yaml_fields.hpp"

namespace varrow::config::detail {

std::optional<std::string> read_section(const YAML::Node& node, TlsConfig& out) {
  const FieldReader fields[] = {
      text_field("cert_file", out.cert_file, std::string()),
      text_field("key_file", out.key_file, std::string()),
      text_field("client_ca_file", out.client_ca_file, std::string()),
  };
  if (auto failure = read_record(node, "TlsConfig", fields)) return failure;
  if (out.cert_file.empty() != out.key_file.empty()) return std::string("tls needs both cert_file and key_file");
  // The check above leaves both names set or both empty, so testing cert_file covers key_file too.
  if (!out.client_ca_file.empty() && out.cert_file.empty()) {
    return std::string("tls.client_ca_file needs cert_file and key_file");
  }
  return std::nullopt;
}

}  // namespace varrow::config::detail
