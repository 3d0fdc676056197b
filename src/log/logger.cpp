#include "log/logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include <fmt/chrono.h>

namespace varrow::log {
namespace {

using Parts = std::initializer_list<std::string_view>;

// The line's layout, written once for both the console and format_line: the
// parts are handed on as they are, so that the console joins them straight
// into its queue.
template <class Take>
void with_line_parts(std::string_view time, const log::Record& record, Take&& take) {
  take(Parts{time, " [", log::level_word(record.level), "] [", record.target, "] - ", record.message, "\n"});
}

using TimeText = std::array<char, 64>;

std::string_view format_time(const std::tm& local, TimeText& text) {
  const auto size = fmt::format_to_n(text.data(), text.size(), "{:%Y-%m-%d %H:%M:%S}", local).size;
  return {text.data(), std::min(size, text.size())};
}

// Bumped by every Logger made: one made after the zone changed (TZ) reads it
// anew instead of a time formatted before.
std::atomic<std::uint64_t> zone_generation{0};

// The local time of the last second this thread logged in, formatted: the
// lines come many to a second, and the zone's conversion and the formatting
// cost more than the rest of a line.
struct Stamp {
  std::time_t second = -1;
  std::uint64_t generation = 0;
  std::string_view time;
  TimeText text{};
};
thread_local Stamp last_stamp;

std::string_view stamp(std::time_t now) {
  Stamp& s = last_stamp;
  const std::uint64_t generation = zone_generation.load(std::memory_order_relaxed);
  if (now != s.second || generation != s.generation) {
    std::tm local{};
    ::localtime_r(&now, &local);  // honours TZ
    s.time = format_time(local, s.text);
    s.second = now;
    s.generation = generation;
  }
  return s.time;
}

}  // namespace

Logger::Logger() : console_(STDOUT_FILENO) { zone_generation.fetch_add(1, std::memory_order_relaxed); }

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
  TimeText text;
  std::string line;
  with_line_parts(format_time(local, text), record, [&](Parts parts) {
    for (const auto part : parts) line.append(part);
  });
  return line;
}

void Logger::log(const log::Record& record) {
  if (!enabled(record.level)) return;
  with_line_parts(stamp(std::time(nullptr)), record, [&](Parts parts) { console_.write(parts); });
}

}  // namespace varrow::log
