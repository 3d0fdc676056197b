#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/postgres/binary.hpp"

namespace varrow::db::postgres {

// A statement to prepare. The types given fix the first parameters; the
// server infers the types of the others from their use.
struct PrepareRequest {
  std::string name;  // empty for the unnamed statement
  std::string sql;
  std::vector<TypeOid> param_types;
};

// A prepared statement with the parameter types the server settled on.
struct PreparedStatement {
  std::string name;
  std::vector<TypeOid> param_types;
};

// The values of one execution, by position, each in binary format (or NULL).
class Params {
 public:
  void push_binary(std::string bytes) { values_.emplace_back(std::move(bytes)); }
  void push_null() { values_.emplace_back(std::nullopt); }
  std::size_t size() const { return values_.size(); }
  const std::optional<std::string>& value(std::size_t i) const { return values_[i]; }

 private:
  std::vector<std::optional<std::string>> values_;
};

}  // namespace varrow::db::postgres
