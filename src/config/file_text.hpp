#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "model/result.hpp"

namespace varrow::config {

// Why a file could not be read whole.
struct FileError {
  enum class Kind { Open, Read, TooLarge };
  Kind kind = Kind::Open;
  int os_error = 0;  // errno of a failed open or read
};

// The whole content of the file at `path`; one larger than `max_bytes` is
// refused (TooLarge) without being read to its end.
Result<std::string, FileError> read_file(const std::string& path,
                                         std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace varrow::config
