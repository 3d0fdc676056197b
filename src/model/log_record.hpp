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
};

// A compact JSON array of records in the generic form: the members of the
// direct form, with every object's keys in ascending order.
std::string records_to_json(const std::vector<LogRecord>& records);

}  // namespace varrow
