#pragma once

#include <string>
#include <system_error>
#include <utility>

#include <boost/system/error_code.hpp>

namespace varrow {

// The error value of the ingestion adapters and of LogRequest::parse: one
// message, which is also its display text.
struct GenericError {
  std::string message;

  GenericError() = default;
  explicit GenericError(std::string msg) : message(std::move(msg)) {}
  // An input/output failure becomes its display text.
  explicit GenericError(const boost::system::error_code& ec) : message(ec.message()) {}
  explicit GenericError(const std::error_code& ec) : message(ec.message()) {}

  const std::string& display() const { return message; }
  bool operator==(const GenericError&) const = default;
};

}  // namespace varrow
