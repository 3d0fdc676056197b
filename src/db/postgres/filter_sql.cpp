#include "db/postgres/filter_sql.hpp"

#include <fmt/format.h>

#include "model/json_text.hpp"

namespace varrow::db::postgres {
namespace {

// Whether `value` is the text PostgreSQL gives a JSON number member: digits
// with an optional sign and fraction, never an exponent or leading zero.
bool is_number_text(const std::string& value) {
  std::size_t i = value[0] == '-' ? 1 : 0;
  if (i >= value.size() || value.size() > 1000) return false;
  if (value[i] == '0' && i + 1 < value.size() && value[i + 1] != '.') return false;
  bool digits = false;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) digits = true;
  if (!digits) return false;
  if (i == value.size()) return true;
  if (value[i] != '.' || ++i == value.size()) return false;
  for (; i < value.size(); ++i) {
    if (value[i] < '0' || value[i] > '9') return false;
  }
  return true;
}

}  // namespace

FilterSql::FilterSql(const LogFilter& filter, const TrigramFrequencies& frequencies, bool metadata_is_jsonb,
                     std::size_t first_param)
    : first_param_(first_param) {
  constexpr const char* kEffective = "COALESCE(log_t, create_t)";
  if (filter.min_time) add(fmt::format("{} > {}::timestamptz", kEffective, next(*filter.min_time)));
  if (filter.max_time) add(fmt::format("{} < {}::timestamptz", kEffective, next(*filter.max_time)));
  if (filter.apps && !filter.apps->empty()) add(fmt::format("app = ANY({}::text[])", next(&*filter.apps)));
  if (filter.search_regex) {
    const auto trigrams = rare_trigrams(required_literals(*filter.search_regex), frequencies);
    if (trigrams.empty()) {
      add(fmt::format("msg ~ {}::text", next(*filter.search_regex)));
    } else {
      for (const std::string& trigram : trigrams) add(fmt::format("msg LIKE {}::text", next("%" + trigram + "%")));
      // The pattern is then compiled only for the rows the index finds; the
      // test on a constant compiles it while planning, so a pattern that the
      // server refuses is refused whatever the table holds, as with "~".
      const std::string pattern = next(*filter.search_regex);
      add(fmt::format("textregexeq(msg, {0}::text) AND textregexeq('', {0}::text) IS NOT NULL", pattern));
    }
  }
  if (filter.min_level != Level::Debug) {
    add(fmt::format("level >= {}::int2", next(static_cast<std::int16_t>(filter.min_level))));
  }
  for (const auto& [key, value] : filter.meta) {
    // A container member's text starts with "{" or "[" and no containment
    // test selects it by that text; a json (not jsonb) column has no
    // containment at all. Such a pair is compared by text alone.
    if (!metadata_is_jsonb || (!value.empty() && (value[0] == '{' || value[0] == '['))) {
      const std::string key_param = next(key);
      add(fmt::format("metadata ->> {}::text = {}::text", key_param, next(value)));
      continue;
    }
    // The member is the string itself (containment of a string is equality),
    // or the boolean, or a number whose text is the value: containment of a
    // number is numeric equality (5 contains 5.0), so that case alone also
    // compares the member's text.
    std::string member = "{";
    json_text::append_string(member, key);
    member += ':';
    std::string as_string = member;
    json_text::append_string(as_string, value);
    as_string += '}';
    // The member with the value as a JSON literal (true, false, a number).
    const auto as_literal = [&] {
      std::string text = member;
      text += value;
      text += '}';
      return text;
    };
    std::string condition = fmt::format("metadata @> ({}::text)::jsonb", next(std::move(as_string)));
    if (value == "true" || value == "false") {
      condition = fmt::format("({} OR metadata @> ({}::text)::jsonb)", condition, next(as_literal()));
    } else if (is_number_text(value)) {
      const std::string number = next(as_literal());
      const std::string key_param = next(key);
      condition = fmt::format("({} OR (metadata @> ({}::text)::jsonb AND metadata ->> {}::text = {}::text))", condition,
                              number, key_param, next(value));
    }
    add(condition);
  }
  if (sql_.empty()) sql_ = "TRUE";
}

std::string FilterSql::next(Param value) {
  params_.push_back(std::move(value));
  return fmt::format("${}", first_param_ + params_.size() - 1);
}

void FilterSql::add(const std::string& condition) {
  if (!sql_.empty()) sql_ += " AND ";
  sql_ += condition;
}

void FilterSql::write(ParamWriter& writer) const {
  for (const Param& param : params_) {
    if (const auto* time = std::get_if<DateTime>(&param)) {
      writer.timestamptz(*time);
    } else if (const auto* apps = std::get_if<const std::vector<std::string>*>(&param)) {
      writer.text_array(**apps);
    } else if (const auto* level = std::get_if<std::int16_t>(&param)) {
      writer.level(static_cast<Level>(*level));
    } else {
      writer.text(std::get<std::string>(param));
    }
  }
}

}  // namespace varrow::db::postgres
