#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/error.hpp"
#include "db/postgres/binary.hpp"
#include "db/postgres/statement.hpp"
#include "model/date_time.hpp"
#include "model/log_request.hpp"
#include "model/result.hpp"

namespace varrow::db::postgres {

// Fills the parameters of one execution in order, each checked against the
// type the server settled on for its position when the statement was
// prepared: a value is written only to a parameter of its own type (a Level
// only to int2), so a table whose column has another type fails the statement
// here, before anything is sent. The first mismatch is kept and reported by
// finish(); later values are ignored. Texts are referred to, not copied: they
// must outlive the execution of the parameters.
class ParamWriter {
 public:
  explicit ParamWriter(const std::vector<TypeOid>& types) : types_(types) {}

  void level(Level value);
  void int8(std::optional<std::int64_t> value);
  void timestamptz(const std::optional<DateTime>& value);
  void text(std::optional<std::string_view> value);
  void text_array(const std::optional<std::vector<std::string>>& value);
  void json(const nlohmann::json& value);

  // The parameters, or the first failure (kind Unknown), also when fewer
  // values than parameters were written.
  Result<Params, Error> finish() &&;

 private:
  // The type of the next position, or nullopt (and the failure noted) when
  // it does not accept a value described as `what`.
  template <class Accepts>
  std::optional<TypeOid> next(std::string_view what, Accepts accepts);
  void fail(std::string message);

  const std::vector<TypeOid>& types_;
  std::size_t position_ = 0;
  Params params_;
  std::optional<std::string> failure_;
};

}  // namespace varrow::db::postgres
