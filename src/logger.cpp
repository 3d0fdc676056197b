#include "logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/chrono.h>

namespace varrow {
namespace {

// Orders whole lines: a record is written with one lock held, so lines of
// different threads never mix, multi-line messages included.
std::mutex stdout_mutex;

// Writes all of `line` or gives up on the first hard error; an unwritable
// standard output loses the line but never stops the service.
void write_fully(std::string_view line) {
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

bool Logger::init() {
  if (!log::set_sink(std::make_unique<Logger>())) return false;
  log::set_max_level(log::LevelFilter::Info);
  return true;
}

bool Logger::enabled(log::Level level) const { return level != log::Level::Trace; }

std::string Logger::format_line(const std::tm& local, const log::Record& record) {
  std::string line = fmt::format("{:%Y-%m-%d %H:%M:%S} [{}] [{}] - ", local,
                                 log::level_word(record.level), record.target);
  line.append(record.message);
  line.push_back('\n');
  return line;
}

void Logger::log(const log::Record& record) {
  if (!enabled(record.level)) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);  // honours TZ
  std::string line = format_line(local, record);
  std::lock_guard lock(stdout_mutex);
  write_fully(line);
}

}  // namespace varrow
