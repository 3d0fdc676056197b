#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "db/port.hpp"
#include "db/postgres/param_writer.hpp"
#include "db/postgres/text_search.hpp"

namespace varrow::db::postgres {

// The conditions of a filter in SQL, written in this one place for every
// statement that selects records by it (the listing, the replay, the volume).
// Only the conditions the filter sets are written, so the planner sees
// exactly what is asked; every value is a bound parameter, numbered from
// `first_param` in the order write() supplies them.
//
// Each condition keeps the listing's meaning exactly and is written in a form
// an index can serve:
// - the text search, when its pattern holds rare trigrams, also requires
//   those trigrams ("msg LIKE '%abc%'", implied by the pattern) and tests the
//   pattern itself through the function behind "~", which the trigram index
//   does not take: the index then works from the few short lists of the rare
//   trigrams instead of every trigram of the pattern, while the planner still
//   estimates the pattern from the column's statistics;
// - a metadata pair "key:value" (member text equal to value) is written as
//   containment of the member as a string, or as the number or boolean whose
//   text the value is, which the metadata index serves; one condition, so the
//   planner does not count the same test twice when it estimates the rows.
class FilterSql {
 public:
  // `metadata_is_jsonb`: the column's type; a json column has no containment.
  FilterSql(const LogFilter& filter, const TrigramFrequencies& frequencies, bool metadata_is_jsonb,
            std::size_t first_param);

  // "cond AND cond ...", or "TRUE" when the filter sets nothing.
  const std::string& conditions() const { return sql_; }
  std::size_t parameter_count() const { return params_.size(); }

  // Writes the parameters in their order. The texts are referred to: this
  // object must outlive the execution.
  void write(ParamWriter& writer) const;

 private:
  using Param = std::variant<DateTime, const std::vector<std::string>*, std::int16_t, std::string>;
  std::string next(Param value);
  void add(const std::string& condition);

  std::size_t first_param_;
  std::string sql_;
  std::vector<Param> params_;
};

}  // namespace varrow::db::postgres
