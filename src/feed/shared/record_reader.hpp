#pragma once

#include <string>
#include <string_view>

#include "model/log_record.hpp"
#include "model/result.hpp"

namespace varrow::feed::shared {

// Reads a record in its direct JSON form, as another instance published it:
// an object with "id" (a positive integer), "lvl" (0 to 3), "log_t" (an
// RFC 3339 date-time or null), "create_t" (an RFC 3339 date-time), "app",
// "meta" (any value) and "msg". Whatever else it holds is ignored. The error
// describes the fault; nothing here throws.
Result<LogRecord, std::string> read_direct_record(std::string_view text);

}  // namespace varrow::feed::shared
