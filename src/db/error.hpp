#pragma once

#include <string>
#include <utility>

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
  // Set when the connection failed rather than the statement (lost, refused,
  // timed out, server shutting down): the same operation may succeed on a
  // fresh connection, so storing retries it instead of dropping the request.
  bool connection_failure = false;
  // Set when the server cancelled the statement (SQLSTATE 57014): it ran past
  // the session's statement_timeout, or an operator cancelled it. The
  // connection stays usable.
  bool cancelled = false;

  const std::string& display() const { return message; }
  // Error { kind: Unknown, message: "..." }
  std::string debug() const;

  bool operator==(const Error&) const = default;
};

// The two failures the adapter names most: one the PostgreSQL client
// reported, and a stored value that cannot be decoded.
inline Error unknown_error(std::string message) { return Error{ErrorKind::Unknown, std::move(message)}; }
inline Error undecodable_error(std::string message) {
  return Error{ErrorKind::StorageDataParsingError, std::move(message)};
}

}  // namespace varrow::db
