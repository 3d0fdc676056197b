#pragma once

// The logging facade: every diagnostic of the service goes through here to the
// one installed sink. Emitters test the level before they format, so records
// above the maximum level cost one relaxed atomic load.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace varrow::log {

// Most severe first; a record passes when its level is <= the maximum level.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The maximum level; Off lets nothing through (the state before installation).
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_word(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

// A structured value carried beside the message; the console sink ignores them.
struct Field {
  std::string_view key;
  std::string value;
};

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// Installs the process-wide sink. Fails (returns false) when one is installed.
bool set_sink(std::unique_ptr<Sink> sink);
void set_max_level(LevelFilter filter);

// Returns once the sink has written every record handed to it before. The
// paths that end the process call it first; it does nothing without a sink.
void flush();

namespace detail {
inline std::atomic<std::uint8_t> max_level{0};
}

inline bool enabled(Level level) {
  return static_cast<std::uint8_t>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

// Hands an already formatted record to the sink (no level test of the facade).
void dispatch(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {});

template <class... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level)) return;
  dispatch(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace varrow::log
