#pragma once

#include <ctime>
#include <string>

#include "log/console_writer.hpp"
#include "log/log.hpp"

namespace varrow::log {

// The console sink: one line per record on standard output,
// "%Y-%m-%d %H:%M:%S [LEVEL] [target] - message", in the local time zone.
// The calling thread formats the line; a writer thread of the logger's own
// writes it (see ConsoleWriter), so lines of one thread keep their order and
// lines of different threads never mix.
class Logger final : public log::Sink {
 public:
  // Installs a Logger as the facade's sink and fixes the maximum level at Info.
  // False when a sink was installed before.
  static bool init();

  Logger();

  bool enabled(log::Level level) const override;
  void log(const log::Record& record) override;
  // Returns once every line logged before has been written.
  void flush() override { console_.flush(); }

  // The whole line, line break included, for a record made at local time `local`.
  static std::string format_line(const std::tm& local, const log::Record& record);

 private:
  ConsoleWriter console_;
};

}  // namespace varrow::log
