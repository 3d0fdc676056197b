#pragma once

#include <string>

namespace varrow::db {

enum class ErrorKind {
  Unknown,                  // every failure reported by the PostgreSQL client
  UnknownEnumRepr,          // a stored number that names no enumerator
  StorageDataParsingError,  // a stored value that cannot be decoded at all
};

// The store's error value. Its display text is the message alone.
struct Error {
  ErrorKind kind = ErrorKind::Unknown;
  std::string message;

  const std::string& display() const { return message; }
  // Error { kind: Unknown, message: "..." }
  std::string debug() const;

  bool operator==(const Error&) const = default;
};

}  // namespace varrow::db
