#include "config/yaml_fields.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "model/result.hpp"
#include "model/text.hpp"

namespace varrow::config::detail {
namespace {

std::string describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null: return "unit value";
    case YAML::NodeType::Scalar: return fmt::format("string \"{}\"", node.Scalar());
    case YAML::NodeType::Sequence: return "sequence";
    case YAML::NodeType::Map: return "map";
    default: return "undefined value";
  }
}

// A plain YAML integer as the core schema writes it: optional sign, then
// decimal digits or a 0x / 0o / 0b prefixed number.
std::optional<std::int64_t> plain_integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t value;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    // Digits too many for 64 bits are still an integer, just out of range.
    if (ec == std::errc::result_out_of_range) return negative ? INT64_MIN : INT64_MAX;
    return std::nullopt;
  }
  return negative ? -value : value;
}

thread_local const Overrides* active_overrides = nullptr;
thread_local std::string_view active_section;
thread_local OverrideProbe* active_probe = nullptr;

// The override of field `key`, as the node a plain scalar of that text would be.
std::optional<YAML::Node> override_node(std::string_view key, std::string& name) {
  if (active_overrides == nullptr || active_section.empty()) return std::nullopt;
  name = override_name(active_section, key);
  auto value = active_overrides->lookup(name);
  if (!value) return std::nullopt;
  if (active_probe != nullptr) active_probe->mark_hit();
  YAML::Node node(*value);
  node.SetTag("?");
  return node;
}

}  // namespace

SectionOverrides::SectionOverrides(const Overrides* overrides, std::string_view section)
    : previous_overrides_(active_overrides), previous_section_(active_section) {
  active_overrides = overrides;
  active_section = section;
}

SectionOverrides::~SectionOverrides() {
  active_overrides = previous_overrides_;
  active_section = previous_section_;
}

OverrideProbe::OverrideProbe() : previous_(active_probe) { active_probe = this; }

OverrideProbe::~OverrideProbe() {
  active_probe = previous_;
  if (hit_ && previous_ != nullptr) previous_->mark_hit();
}

const Overrides* active_overrides_now() { return active_overrides; }

std::string override_name(std::string_view section, std::string_view key) {
  std::string name = "VARROW_";
  for (char c : section) name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  name += '_';
  for (char c : key) name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return name;
}

std::string at(const YAML::Node& node, std::string_view description) {
  YAML::Mark mark = node.Mark();
  if (mark.is_null()) return std::string(description);
  return fmt::format("{} at line {} column {}", description, mark.line + 1, mark.column + 1);
}

std::optional<std::string> read_record(const YAML::Node& node, std::string_view type_name,
                                       std::span<const FieldReader> fields) {
  std::vector<const YAML::Node*> given(fields.size(), nullptr);
  std::vector<YAML::Node> keep;  // owns the nodes `given` points to
  keep.reserve(fields.size());

  if (node.IsMap()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (!it->first.IsScalar()) continue;  // no record key is anything but text
      const std::string& key = it->first.Scalar();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key) continue;
        if (given[i] != nullptr) return at(it->first, fmt::format("duplicate field `{}`", key));
        keep.push_back(it->second);
        given[i] = &keep.back();
      }
    }
  } else if (node.IsSequence()) {
    if (node.size() > fields.size()) {
      return at(node,
                fmt::format("invalid length {}, expected {} with {} elements", node.size(), type_name, fields.size()));
    }
    for (std::size_t i = 0; i < node.size(); ++i) {
      keep.push_back(node[i]);
      given[i] = &keep.back();
    }
  } else {
    return at(node, fmt::format("invalid type: {}, expected struct {}", describe(node), type_name));
  }

  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string name;
    if (auto node = fields[i].nested ? std::nullopt : override_node(fields[i].key, name)) {
      auto refused = fields[i].assign(&*node);
      if (!refused) continue;
      active_overrides->warnings->push_back(fmt::format("Ignoring {}: {}", name, *refused));
    }
    if (auto failure = fields[i].assign(given[i])) {
      return fmt::format("{}: {}", fields[i].key, *failure);
    }
  }
  return std::nullopt;
}

namespace {

// The YAML library writes the escapes \N and \_ of a double-quoted text
// (U+0085, U+00A0) as the bare bytes 0x85 and 0xA0 instead of their UTF-8
// form. The text it read was UTF-8, so such a byte where no UTF-8 character
// starts can only have come from one of them.
std::string utf8_text(const std::string& scalar) {
  if (text::is_utf8(scalar)) return scalar;
  std::string out;
  out.reserve(scalar.size() + 8);
  for (std::size_t at = 0; at < scalar.size();) {
    char32_t cp = 0;
    if (const std::size_t n = text::decode_code_point(scalar, at, cp); n > 0) {
      out.append(scalar, at, n);
      at += n;
      continue;
    }
    const auto byte = static_cast<unsigned char>(scalar[at]);
    out += static_cast<char>(0xC0 | (byte >> 6));
    out += static_cast<char>(0x80 | (byte & 0x3F));
    ++at;
  }
  return out;
}

}  // namespace

FieldReader text_field(std::string_view key, std::string& target, std::string default_value) {
  return {key,
          [&target, default_value = std::move(default_value)](const YAML::Node* node) -> std::optional<std::string> {
            if (node == nullptr) {
              target = default_value;
              return std::nullopt;
            }
            // Any scalar counts, numbers and boolean words included, as written.
            if (!node->IsScalar())
              return at(*node, fmt::format("invalid type: {}, expected a string", describe(*node)));
            target = utf8_text(node->Scalar());
            return std::nullopt;
          }};
}

namespace {

// A plain integer scalar from `min` to `max`; only a plain scalar is a
// number, so a quoted "8022" is a string. A failure says what was expected:
// `type_expected` for a node that is no integer, `range_expected` for one
// outside the range.
Result<std::uint64_t, std::string> bounded_integer(const YAML::Node& node, std::uint64_t min, std::uint64_t max,
                                                   std::string_view type_expected, std::string_view range_expected) {
  std::optional<std::int64_t> value;
  if (node.IsScalar() && node.Tag() == "?") value = plain_integer(node.Scalar());
  if (!value) return at(node, fmt::format("invalid type: {}, expected {}", describe(node), type_expected));
  if (*value < 0 || static_cast<std::uint64_t>(*value) < min || static_cast<std::uint64_t>(*value) > max) {
    return at(node, fmt::format("invalid value: integer `{}`, expected {}", node.Scalar(), range_expected));
  }
  return static_cast<std::uint64_t>(*value);
}

}  // namespace

FieldReader port_field(std::string_view key, std::uint16_t& target, std::uint16_t default_value) {
  return {key, [&target, default_value](const YAML::Node* node) -> std::optional<std::string> {
            if (node == nullptr) {
              target = default_value;
              return std::nullopt;
            }
            auto value = bounded_integer(*node, 0, 65535, "u16", "u16");
            if (!value) return value.error();
            target = static_cast<std::uint16_t>(*value);
            return std::nullopt;
          }};
}

FieldReader count_field(std::string_view key, std::uint64_t& target, std::uint64_t default_value, std::uint64_t min,
                        std::uint64_t max) {
  return {key, [&target, default_value, min, max](const YAML::Node* node) -> std::optional<std::string> {
            if (node == nullptr) {
              target = default_value;
              return std::nullopt;
            }
            auto value = bounded_integer(*node, min, max, "an integer", fmt::format("{} to {}", min, max));
            if (!value) return value.error();
            target = *value;
            return std::nullopt;
          }};
}

std::string choice_failure(const YAML::Node& node, std::span<const std::string_view> texts) {
  std::string expected;
  for (std::string_view text : texts) {
    if (!expected.empty()) expected += " or ";
    fmt::format_to(std::back_inserter(expected), "`{}`", text);
  }
  const std::string shown = node.IsScalar() ? fmt::format("`{}`", node.Scalar()) : describe(node);
  return at(node, fmt::format("unknown variant {}, expected {}", shown, expected));
}

}  // namespace varrow::config::detail
