#pragma once

// Reading of each section record from its YAML node; the defaults live here,
// in the readers, and nowhere else.

#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "config/admin.hpp"
#include "config/api.hpp"
#include "config/auth.hpp"
#include "config/db.hpp"
#include "config/http_adapter.hpp"
#include "config/nats.hpp"
#include "config/pipeline.hpp"
#include "config/retention.hpp"
#include "config/syslog.hpp"
#include "config/tls.hpp"

namespace varrow::config::detail {

// Each returns a failure text, or nothing when `out` was filled.
std::optional<std::string> read_section(const YAML::Node& node, NatsConfig& out);
std::optional<std::string> read_section(const YAML::Node& node, DbConfig& out);
std::optional<std::string> read_section(const YAML::Node& node, ApiConfig& out);
std::optional<std::string> read_section(const YAML::Node& node, HttpAdapterConfig& out);
std::optional<std::string> read_section(const YAML::Node& node, PipelineConfig& out);
std::optional<std::string> read_section(const YAML::Node& node, AdminConfig& out);
std::optional<std::string> read_section(const YAML::Node& node, RetentionConfig& out);
std::optional<std::string> read_section(const YAML::Node& node, SyslogConfig& out);
std::optional<std::string> read_section(const YAML::Node& node, AuthConfig& out);
std::optional<std::string> read_section(const YAML::Node& node, TlsConfig& out);

}  // namespace varrow::config::detail
