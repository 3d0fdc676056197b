/*
 * Turns values into the parameters of one prepared statement, taken in the order of its
 * placeholders. Each writer first calls next(), which claims a position and checks its type, then
 * pushes NULL, bytes encoded here or a reference to the caller's text. Once a failure is noted,
 * later writes push nothing, and finish() gives out either the full set or that failure.
 */
#include "db/postgres/param_writer.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace varrow::db::postgres {

void ParamWriter::fail(std::string message) {
  if (!failure_) failure_ = std::move(message);
}

template <class Accepts>
std::optional<TypeOid> ParamWriter::next(std::string_view what, Accepts accepts) {
  // The position is claimed even when the value is then refused. It counts from zero and
  // placeholders from one, so position 2 is reported as $3.
  const std::size_t position = position_++;
  if (failure_) return std::nullopt;
  if (position >= types_.size()) {
    fail(fmt::format("statement has {} parameters, got more values", types_.size()));
    return std::nullopt;
  }
  TypeOid type = types_[position];
  if (!accepts(type)) {
    fail(fmt::format("cannot write {} to parameter ${} of type {}", what, position + 1, type_name(type)));
    return std::nullopt;
  }
  return type;
}

void ParamWriter::level(Level value) {
  if (!next("Level", [](TypeOid t) { return t == oid::int2; })) return;
  params_.push_owned([&](std::string& out) { binary::write_int2(out, static_cast<std::int16_t>(value)); });
}

void ParamWriter::int8(std::optional<std::int64_t> value) {
  if (!next("a 64-bit integer", [](TypeOid t) { return t == oid::int8; })) return;
  // The type check comes first, so a parameter of another type refuses even a NULL.
  if (!value) return params_.push_null();
  params_.push_owned([&](std::string& out) { binary::write_int8(out, *value); });
}

void ParamWriter::timestamptz(const std::optional<DateTime>& value) {
  if (!next("a date-time", [](TypeOid t) { return t == oid::timestamptz; })) return;
  if (!value) return params_.push_null();
  // Encoded into a scratch string first, so a value that cannot be written pushes no parameter.
  std::string bytes;
  auto written = binary::write_timestamptz(bytes, *value);
  if (!written) return fail(written.error());
  params_.push_owned([&](std::string& out) { out += bytes; });
}

void ParamWriter::text(std::optional<std::string_view> value) {
  if (!next("a text", is_text_type)) return;
  if (!value) return params_.push_null();
  params_.push_borrowed(*value);
}

void ParamWriter::text_array(const std::optional<std::vector<std::string>>& value) {
  auto type = next("a list of texts", [](TypeOid t) { return t == oid::varchar_array || t == oid::text_array; });
  if (!type) return;
  if (!value) return params_.push_null();
  std::string bytes;
  auto written = binary::write_text_array(bytes, *type == oid::varchar_array ? oid::varchar : oid::text, *value);
  if (!written) return fail(written.error());
  params_.push_owned([&](std::string& out) { out += bytes; });
}

void ParamWriter::json(const nlohmann::json& value) {
  auto type = next("a JSON value", is_json_type);
  if (!type) return;
  bool utf8 = true;
  // Pushed before the encoding is known to be good; the failure noted below keeps finish() from
  // handing the set out.
  params_.push_owned([&](std::string& out) { utf8 = binary::write_json_value(out, *type, value); });
  // Only a string holding invalid UTF-8 gets here; it is refused, not mended.
  if (!utf8) fail(std::string(binary::kJsonNotUtf8));
}

Result<Params, Error> ParamWriter::finish() && {
  // Too many values were caught in next(), too few are caught here: 5 types and 3 writes fail.
  if (!failure_ && position_ < types_.size()) {
    failure_ = fmt::format("statement has {} parameters, got {} values", types_.size(), position_);
  }
  if (failure_) return Error{ErrorKind::Unknown, std::move(*failure_)};
  return std::move(params_);
}

}  // namespace varrow::db::postgres
