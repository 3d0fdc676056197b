#include "model/json_text.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "model/text.hpp"

namespace varrow::json_text {
namespace {

void append_double(std::string& out, double d) {
  // Shortest text that reads back to the same double; integral values keep a
  // ".0" so they read back as floating point.
  std::size_t start = out.size();
  fmt::format_to(std::back_inserter(out), "{}", d);
  if (out.find_first_of(".eEn", start) == std::string::npos) out.append(".0");
}

// The bytes a JSON string cannot hold as they are: the quote, the backslash
// and the control characters.
constexpr auto kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kNeedsEscape[c]) continue;
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, sizeof u);
      }
    }
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

namespace {

// The one walk of both writers. Dumped is nlohmann's own form: its floats,
// and no string that is not UTF-8.
template <bool Dumped>
bool append_json(std::string& out, const nlohmann::json& value) {
  using nlohmann::json;
  auto string = [&out](const std::string& s) {
    if constexpr (Dumped) {
      if (!text::is_utf8(s)) return false;
    }
    append_string(out, s);
    return true;
  };
  switch (value.type()) {
    case json::value_t::null: out.append("null"); break;
    case json::value_t::boolean: out.append(value.get<bool>() ? "true" : "false"); break;
    case json::value_t::number_integer: append_integer(out, value.get<std::int64_t>()); break;
    case json::value_t::number_unsigned: append_integer(out, value.get<std::uint64_t>()); break;
    case json::value_t::number_float:
      if constexpr (Dumped) {
        out.append(value.dump());
      } else {
        append_double(out, value.get<double>());
      }
      break;
    case json::value_t::string: return string(value.get_ref<const std::string&>());
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        if (!append_json<Dumped>(out, element)) return false;
      }
      out.push_back(']');
      break;
    }
    case json::value_t::object: {
      // Objects are ordered maps: iteration is in ascending byte order of keys.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (!string(key)) return false;
        out.push_back(':');
        if (!append_json<Dumped>(out, member)) return false;
      }
      out.push_back('}');
      break;
    }
    default: out.append("null"); break;  // binary and discarded values never occur
  }
  return true;
}

}  // namespace

void append_value(std::string& out, const nlohmann::json& value) { append_json<false>(out, value); }

bool append_dump(std::string& out, const nlohmann::json& value) { return append_json<true>(out, value); }

}  // namespace varrow::json_text
