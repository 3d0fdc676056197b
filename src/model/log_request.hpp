#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/date_time.hpp"
#include "model/generic_error.hpp"
#include "model/result.hpp"

namespace varrow {

// Severity; the number is both the JSON form and the stored value.
enum class Level : std::uint8_t { Debug = 0, Info = 1, Warning = 2, Error = 3 };

std::string_view level_name(Level level);  // "Debug", "Info", "Warning", "Error"

// A failure of the JSON reader: what went wrong and where (line from 1, column
// counted in bytes from 1; 0 when the fault is at the very start of a line).
struct JsonError {
  std::string description;
  std::size_t line = 0;
  std::size_t column = 0;

  // "<description> at line L column C"
  std::string display() const;
  // Error("<description>", line: L, column: C)
  std::string debug() const;
};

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
