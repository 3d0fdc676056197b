#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace varrow {

// A place in a durable log that requests are read from (a JetStream stream):
// the log's key and a sequence number in it. The key names one incarnation of
// the log (a stream deleted and made again numbers from 1 anew, so it gets
// another key); it is shared by every position of that log.
struct LogPosition {
  std::shared_ptr<const std::string> log;
  std::int64_t sequence = 0;
};

}  // namespace varrow
