/*
 * Reads the retention section, whose maximum age is written as a whole number and a unit letter,
 * or as off. parse_max_age does the conversion to seconds without any YAML, max_age_field adapts
 * it to a key and adds the error text, and read_section lists that key with the others for
 * read_record.
 */
#include "config/retention.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "config/sections.hpp"
#include "config/yaml_fields.hpp"

namespace varrow::config {

// The outer optional tells whether the text was understood, the inner one whether there is a
// limit: "off" gives a present outer value with nothing inside, while "soon" gives nothing at all.
std::optional<std::optional<std::chrono::seconds>> parse_max_age(std::string_view text) {
  if (text == "off") return std::optional<std::chrono::seconds>{};
  // A count and a unit take at least two characters; this also keeps back() away from empty text.
  if (text.size() < 2) return std::nullopt;
  std::int64_t unit = 0;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    case 'w': unit = 7 * 86400; break;
    default: return std::nullopt;
  }
  text.remove_suffix(1);
  std::int64_t count = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  // Bounded well inside what the database's intervals and the clock hold.
  constexpr std::int64_t kMaxSeconds = 1000LL * 366 * 86400;
  // The end check refuses leftovers: "1h30m" loses its m, parses 1 and stops at the h. Dividing
  // the bound instead of multiplying the count avoids overflow: for days it is 31622400000 /
  // 86400, so 366000d passes and 366001d does not.
  if (ec != std::errc() || end != text.data() + text.size() || count <= 0 || count > kMaxSeconds / unit) {
    return std::nullopt;
  }
  return std::optional<std::chrono::seconds>(std::chrono::seconds(count * unit));
}

namespace detail {
namespace {

FieldReader max_age_field(std::string_view key, std::optional<std::chrono::seconds>& target) {
  return {key, [&target](const YAML::Node* node) -> std::optional<std::string> {
            // An absent key means no age limit, the same result as off.
            if (node == nullptr) {
              target.reset();
              return std::nullopt;
            }
            std::optional<std::optional<std::chrono::seconds>> parsed;
            // A list or mapping is not parsed, so it stays unset and gets the same error as
            // malformed text.
            if (node->IsScalar()) parsed = parse_max_age(node->Scalar());
            if (!parsed) {
              return at(*node, "invalid value, expected a duration such as 30d, 12h, 90m or 3600s, or off");
            }
            target = *parsed;
            return std::nullopt;
          }};
}

constexpr std::array<Choice<PartitionExpiry>, 2> kPartitionExpiries{
    {{"exact", PartitionExpiry::Exact}, {"whole_days", PartitionExpiry::WholeDays}}};

}  // namespace

std::optional<std::string> read_section(const YAML::Node& node, RetentionConfig& out) {
  const FieldReader fields[] = {
      max_age_field("max_age", out.max_age),
      count_field("partitions_ahead", out.partitions_ahead, RetentionConfig::default_partitions_ahead, 0,
                  RetentionConfig::max_partitions_ahead),
      choice_field("partition_expiry", out.partition_expiry, PartitionExpiry::Exact, kPartitionExpiries),
  };
  return read_record(node, "RetentionConfig", fields);
}

}  // namespace detail
}  // namespace varrow::config
