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
#include <vector>

#include <yaml-cpp/yaml.h>

namespace varrow::config::detail {

// One key of a record. `assign` receives the key's node, or nullptr when the
// key is absent (then it stores the default); it returns a failure text.
struct FieldReader {
  std::string_view key;
  std::function<std::optional<std::string>(const YAML::Node* node)> assign;
};

// Values from outside the file (the environment) that take the place of the
// file's. `lookup` gets a variable name such as "VARROW_DB_PASSWORD".
struct Overrides {
  std::function<std::optional<std::string>(const std::string& name)> lookup;
  std::vector<std::string>* warnings;  // one line per refused value
};

// While alive, read_record on this thread offers each key of `section` to
// `overrides` (nullptr: none) as the variable VARROW_<SECTION>_<KEY>. Kept
// out of the section readers' signatures so that they stay plain field lists.
class SectionOverrides {
 public:
  SectionOverrides(const Overrides* overrides, std::string_view section);
  ~SectionOverrides();
  SectionOverrides(const SectionOverrides&) = delete;
  SectionOverrides& operator=(const SectionOverrides&) = delete;

 private:
  const Overrides* previous_overrides_;
  std::string_view previous_section_;
};

// The variable that overrides `key` of `section`: VARROW_HTTP_ADAPTER_PORT.
std::string override_name(std::string_view section, std::string_view key);

// Reads `node` (a mapping or a sequence) into the record described by
// `fields`. Undefined keys are skipped; a defined key given twice, a
// non-record node or too many positional values fail. A key with an override
// (see SectionOverrides) takes the override's text as a plain scalar; if the
// key refuses it, a warning is added and the file's value is read instead.
std::optional<std::string> read_record(const YAML::Node& node, std::string_view type_name,
                                       std::span<const FieldReader> fields);

FieldReader text_field(std::string_view key, std::string& target, std::string default_value);
FieldReader port_field(std::string_view key, std::uint16_t& target, std::uint16_t default_value);

// A failure text with the node's position, when it has one.
std::string at(const YAML::Node& node, std::string_view description);

}  // namespace varrow::config::detail
