#pragma once

// Reading of configuration records from YAML nodes, shared by the section
// modules. A record is a mapping of its keys, or a sequence giving the values
// by position in declared order; every key has a default.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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
  // A record of its own inside the section: its keys take overrides of their
  // own, so the key itself takes none.
  bool nested = false;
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
// A plain integer from `min` to `max`; a quoted number is text and fails.
FieldReader count_field(std::string_view key, std::uint64_t& target, std::uint64_t default_value, std::uint64_t min,
                        std::uint64_t max);
// The largest time limit in whole seconds (0 meaning none) that a key may
// set: it still fits the database server's millisecond settings.
inline constexpr std::uint64_t max_time_limit_s = 2'147'483;
// One of `choices` (their texts), written as plain text.
template <class Value>
struct Choice {
  std::string_view text;
  Value value;
};
std::string choice_failure(const YAML::Node& node, std::span<const std::string_view> texts);

template <class Value, std::size_t N>
FieldReader choice_field(std::string_view key, Value& target, Value default_value,
                         const std::array<Choice<Value>, N>& choices) {
  return {key, [&target, default_value, &choices](const YAML::Node* node) -> std::optional<std::string> {
            if (node == nullptr) {
              target = default_value;
              return std::nullopt;
            }
            std::array<std::string_view, N> texts;
            for (std::size_t i = 0; i < N; ++i) {
              if (node->IsScalar() && node->Scalar() == choices[i].text) {
                target = choices[i].value;
                return std::nullopt;
              }
              texts[i] = choices[i].text;
            }
            return choice_failure(*node, texts);
          }};
}

// An optional record inside a section, read by `read` (a section reader):
// absent, it stays nothing unless a variable VARROW_<SECTION>_<KEY>_<FIELD>
// (the keys of `section`, written `api_db`) sets one of its fields; present,
// it is read like a section, overrides included.
template <class Record>
FieldReader optional_record_field(std::string_view key, std::string_view section, std::optional<Record>& target,
                                  std::optional<std::string> (*read)(const YAML::Node&, Record&));

// True when, while it is alive, any override asked for was set.
class OverrideProbe {
 public:
  OverrideProbe();
  ~OverrideProbe();
  OverrideProbe(const OverrideProbe&) = delete;
  OverrideProbe& operator=(const OverrideProbe&) = delete;
  bool hit() const { return hit_; }
  void mark_hit() { hit_ = true; }

 private:
  OverrideProbe* previous_;
  bool hit_ = false;
};

// The overrides now active (nullptr: none), for a nested record to use.
const Overrides* active_overrides_now();

template <class Record>
FieldReader optional_record_field(std::string_view key, std::string_view section, std::optional<Record>& target,
                                  std::optional<std::string> (*read)(const YAML::Node&, Record&)) {
  FieldReader field{key, [section, &target, read](const YAML::Node* node) -> std::optional<std::string> {
                      const Overrides* overrides = active_overrides_now();
                      SectionOverrides scope(overrides, section);
                      Record record;
                      if (node == nullptr) {
                        target.reset();
                        if (overrides == nullptr) return std::nullopt;
                        OverrideProbe probe;
                        if (auto failure = read(YAML::Node(YAML::NodeType::Map), record)) return failure;
                        if (probe.hit()) target = std::move(record);
                        return std::nullopt;
                      }
                      if (auto failure = read(*node, record)) return failure;
                      target = std::move(record);
                      return std::nullopt;
                    }};
  field.nested = true;
  return field;
}

// A failure text with the node's position, when it has one.
std::string at(const YAML::Node& node, std::string_view description);

}  // namespace varrow::config::detail
