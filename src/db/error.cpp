/*
 * Builds an error's debug text from its kind's name and its message; the connection_failure and
 * cancelled flags are left out.
 */
#include "db/error.hpp"

#include <fmt/format.h>

#include "model/json_text.hpp"

namespace varrow::db {
namespace {

const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Unknown: return "Unknown";
    case ErrorKind::UnknownEnumRepr: return "UnknownEnumRepr";
    case ErrorKind::StorageDataParsingError: return "StorageDataParsingError";
  }
  // Reached only by a value that names no enumerator.
  return "Unknown";
}

}  // namespace

std::string Error::debug() const {
  std::string quoted;
  json_text::append_string(quoted, message);
  return fmt::format("Error {{ kind: {}, message: {} }}", kind_name(kind), quoted);
}

}  // namespace varrow::db
