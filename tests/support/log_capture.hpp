#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.hpp"

namespace varrow::testing {

struct CapturedRecord {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

// A sink that keeps every record, installed once per test binary in place of
// the console logger, with the service's maximum level (Info).
class LogCapture final : public log::Sink {
 public:
  // The process's capture, installed on first use.
  static LogCapture& instance();

  bool enabled(log::Level) const override { return true; }
  void log(const log::Record& record) override;
  void flush() override {}

  void clear();
  std::vector<CapturedRecord> records() const;
  // Records of `target` (every target when empty).
  std::vector<CapturedRecord> of_target(std::string_view target) const;
  // True when a record's message contains `needle`.
  bool contains(std::string_view needle) const;
  // The port of the first message that is `prefix` followed by a port number
  // ("Server listening on 127.0.0.1:" and the port a server bound to port 0
  // announces); nullopt while there is none.
  std::optional<std::uint16_t> announced_port(std::string_view prefix) const;

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedRecord> records_;
};

}  // namespace varrow::testing
