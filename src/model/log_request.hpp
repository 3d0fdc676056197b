#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/date_time.hpp"
#include "model/generic_error.hpp"
#include "model/json_reader.hpp"
#include "model/result.hpp"

namespace varrow {

// Severity; the number is both the JSON form and the stored value.
enum class Level : std::uint8_t { Debug = 0, Info = 1, Warning = 2, Error = 3 };

std::string_view level_name(Level level);  // "Debug", "Info", "Warning", "Error"

// One log message as a client hands it in, before it is stored.
struct LogRequest {
  Level lvl = Level::Debug;
  DateTime log_t;
  std::string app;
  nlohmann::json meta = nlohmann::json::object();
  std::string msg;

  // Reads the object or five-element array form from a complete body.
  static Result<LogRequest, JsonError> from_json(std::string_view bytes);

  // `format` names the payload's encoding; only "j" (JSON) exists.
  static Result<LogRequest, GenericError> parse(std::string_view format, std::string_view payload);

  // LogRequest { lvl: Info, log_t: ..., app: "...", meta: ..., msg: "..." }
  std::string debug() const;
  // The same, one field per line, indented by four spaces.
  std::string debug_pretty() const;
};

}  // namespace varrow
