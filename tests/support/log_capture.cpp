/*
 * Stores log records in memory so that tests can search them. The logger owns the single capture
 * and calls it from whichever thread logs, while tests reach the same object through a plain
 * pointer. One mutex guards the stored list, and queries return copies or plain values, not
 * references into it.
 */
#include "support/log_capture.hpp"

#include <charconv>
#include <cstdlib>
#include <memory>

namespace varrow::testing {

LogCapture& LogCapture::instance() {
  // The static's initialiser runs once, even with several threads calling. The pointer is taken
  // before ownership moves to the logger, and a refused sink ends the process.
  static LogCapture* capture = [] {
    auto owned = std::make_unique<LogCapture>();
    LogCapture* raw = owned.get();
    if (!log::set_sink(std::move(owned))) std::abort();
    log::set_max_level(log::LevelFilter::Info);
    return raw;
  }();
  return *capture;
}

void LogCapture::log(const log::Record& record) {
  // The copy is built before the lock is taken, so threads contend just for the append.
  CapturedRecord copy{record.level, std::string(record.target), std::string(record.message), {}};
  for (const auto& f : record.fields) copy.fields.emplace_back(std::string(f.key), f.value);
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(copy));
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

std::vector<CapturedRecord> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<CapturedRecord> LogCapture::of_target(std::string_view target) const {
  std::vector<CapturedRecord> out;
  std::lock_guard lock(mutex_);
  for (const auto& r : records_) {
    if (target.empty() || r.target == target) out.push_back(r);
  }
  return out;
}

bool LogCapture::contains(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : records_) {
    if (r.message.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::uint16_t> LogCapture::announced_port(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : records_) {
    const std::string_view message = r.message;
    if (!message.starts_with(prefix)) continue;
    const std::string_view digits = message.substr(prefix.size());
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // All remaining characters must be digits of a 16-bit number: after the prefix, "4222" gives
    // 4222, while "4222 ready" and "70000" are passed over.
    if (ec == std::errc{} && end == digits.data() + digits.size()) return port;
  }
  return std::nullopt;
}

}  // namespace varrow::testing
