#include "log/log.hpp"

#include <mutex>

namespace varrow::log {
namespace {

// Written once, before any task starts, and never replaced: readers need no lock.
std::atomic<Sink*> installed{nullptr};

}  // namespace

std::string_view level_word(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

bool set_sink(std::unique_ptr<Sink> sink) {
  Sink* expected = nullptr;
  if (!installed.compare_exchange_strong(expected, sink.get())) return false;
  sink.release();  // lives for the rest of the process, like the facade itself
  return true;
}

void set_max_level(LevelFilter filter) {
  detail::max_level.store(static_cast<std::uint8_t>(filter), std::memory_order_relaxed);
}

void flush() {
  Sink* sink = installed.load(std::memory_order_acquire);
  if (sink != nullptr) sink->flush();
}

void dispatch(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  Sink* sink = installed.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  sink->log(Record{level, target, message, fields});
}

}  // namespace varrow::log
