#pragma once

// Reading of configuration records from YAML nodes, shared by the section
// modules. A record is a mapping of its keys, or a sequence giving the values
// by position in declared order; every key has a default.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

namespace varrow::config::detail {

// One key of a record. `assign` receives the key's node, or nullptr when the
// key is absent (then it stores the default); it returns a failure text.
struct FieldReader {
  std::string_view key;
  std::function<std::optional<std::string>(const YAML::Node* node)> assign;
};

// Reads `node` (a mapping or a sequence) into the record described by
// `fields`. Undefined keys are skipped; a defined key given twice, a
// non-record node or too many positional values fail.
std::optional<std::string> read_record(const YAML::Node& node, std::string_view type_name,
                                       std::span<const FieldReader> fields);

FieldReader text_field(std::string_view key, std::string& target, std::string default_value);
FieldReader port_field(std::string_view key, std::uint16_t& target, std::uint16_t default_value);
// A plain YAML integer from 0 to max_seconds; 0 conventionally means no limit.
FieldReader seconds_field(std::string_view key, std::uint32_t& target, std::uint32_t default_value);

// The largest time limit in seconds that a seconds_field accepts: it still
// fits the server's millisecond settings.
inline constexpr std::uint32_t max_seconds = 2'147'483;

// A failure text with the node's position, when it has one.
std::string at(const YAML::Node& node, std::string_view description);

}  // namespace varrow::config::detail
