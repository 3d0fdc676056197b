#pragma once

#include <ctime>
#include <string>

#include "log.hpp"

namespace varrow {

// The console sink: one line per record on standard output,
// "%Y-%m-%d %H:%M:%S [LEVEL] [target] - message", in the local time zone.
class Logger final : public log::Sink {
 public:
  // Installs a Logger as the facade's sink and fixes the maximum level at Info.
  // False when a sink was installed before.
  static bool init();

  bool enabled(log::Level level) const override;
  void log(const log::Record& record) override;
  void flush() override {}

  // The whole line, line break included, for a record made at local time `local`.
  static std::string format_line(const std::tm& local, const log::Record& record);
};

}  // namespace varrow
