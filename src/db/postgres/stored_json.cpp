#include "db/postgres/stored_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace varrow::db::postgres {
namespace {

// `written` is nlohmann's text of a finite float with an exponent, such as
// "-1.2345e+19": its value when that decimal is an integer of 64 bits.
nlohmann::json integer_of_exponent_form(std::string_view written, double value) {
  const auto e = written.find('e');
  int exponent = 0;
  const char* first = written.data() + e + 1;
  if (*first == '+') ++first;
  if (std::from_chars(first, written.data() + written.size(), exponent).ec != std::errc{} || exponent < 0) return value;
  std::string_view mantissa = written.substr(0, e);
  const bool negative = !mantissa.empty() && mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  int fraction_digits = 0;
  if (const auto point = mantissa.find('.'); point == std::string_view::npos) {
    digits = mantissa;
  } else {
    digits.append(mantissa.substr(0, point)).append(mantissa.substr(point + 1));
    fraction_digits = static_cast<int>(mantissa.size() - point - 1);
  }
  // Still a fraction after the shift: the decimal reads back as the same float.
  if (fraction_digits > exponent) return value;
  // More digits than any 64-bit integer has: the server's text reads back as a float too.
  if (digits.size() + static_cast<std::size_t>(exponent - fraction_digits) > 20) return value;
  digits.append(static_cast<std::size_t>(exponent - fraction_digits), '0');
  if (negative) {
    digits.insert(digits.begin(), '-');
    std::int64_t integer = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), integer);
    if (ec == std::errc{} && end == digits.data() + digits.size()) return integer;
  } else {
    std::uint64_t integer = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), integer);
    if (ec == std::errc{} && end == digits.data() + digits.size()) return integer;
  }
  return value;
}

void settle(nlohmann::json& value, bool jsonb) {
  if (value.is_structured()) {
    for (auto& item : value) settle(item, jsonb);
    return;
  }
  if (!value.is_number_float()) return;
  const double number = value.get<double>();
  if (!std::isfinite(number)) {
    value = nullptr;
  } else if (jsonb) {
    if (number == 0) {
      value = 0.0;
    } else {
      const std::string written = value.dump();
      if (written.find('e') != std::string::npos) value = integer_of_exponent_form(written, number);
    }
  }
}

}  // namespace

nlohmann::json as_stored(const nlohmann::json& value, TypeOid type) {
  nlohmann::json stored = value;
  settle(stored, type == oid::jsonb);
  return stored;
}

}  // namespace varrow::db::postgres
