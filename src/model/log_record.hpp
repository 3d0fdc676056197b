#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/date_time.hpp"
#include "model/log_request.hpp"

namespace varrow {

// A stored log message; built only by the store, from a row of log_records.
struct LogRecord {
  std::int64_t id = 0;
  Level lvl = Level::Debug;
  std::optional<DateTime> log_t;
  DateTime create_t;
  std::string app;  // trimmed of Unicode white space when read
  nlohmann::json meta;
  std::string msg;

  // The direct form: members id, lvl, log_t, create_t, app, meta, msg in this
  // order, compact, object keys of `meta` in ascending byte order.
  void write_json(std::string& out) const;
  std::string to_json() const;

  // The generic form: the same members as a JSON object (keys in ascending order).
  nlohmann::json to_generic() const;
};

// A compact JSON array of records in the generic form.
std::string records_to_json(const std::vector<LogRecord>& records);

namespace json_text {
// Appends `s` as a JSON string: quotes, standard escapes, non-ASCII as UTF-8.
void append_string(std::string& out, std::string_view s);
// Compact text of a JSON value, keys in ascending byte order, UTF-8 kept.
void append_value(std::string& out, const nlohmann::json& value);
}  // namespace json_text

}  // namespace varrow
