#include "log/logger.hpp"

#include <unistd.h>

#include <cstdlib>
#include <iterator>

#include <fmt/chrono.h>

namespace varrow::log {
namespace {

// Lines of the usual length are formatted without heap work.
using LineBuffer = fmt::memory_buffer;

void format_into(LineBuffer& line, const std::tm& local, const log::Record& record) {
  fmt::format_to(std::back_inserter(line), "{:%Y-%m-%d %H:%M:%S} [{}] [{}] - ", local, log::level_word(record.level),
                 record.target);
  line.append(record.message);
  line.push_back('\n');
}

}  // namespace

Logger::Logger() : console_(STDOUT_FILENO) {}

bool Logger::init() {
  if (!log::set_sink(std::make_unique<Logger>())) return false;
  log::set_max_level(log::LevelFilter::Info);
  // A return from main writes what is queued; the paths that end the process
  // with _Exit flush the facade themselves.
  std::atexit([] { log::flush(); });
  return true;
}

bool Logger::enabled(log::Level level) const { return level != log::Level::Trace; }

std::string Logger::format_line(const std::tm& local, const log::Record& record) {
  LineBuffer line;
  format_into(line, local, record);
  return fmt::to_string(line);
}

void Logger::log(const log::Record& record) {
  if (!enabled(record.level)) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);  // honours TZ
  LineBuffer line;
  format_into(line, local, record);
  console_.write(std::string_view(line.data(), line.size()));
}

}  // namespace varrow::log
