#pragma once

// A store that holds no records: every listing is empty and storing refuses.
// Tests derive from it to answer only the operations they look at.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/port.hpp"

namespace varrow::testing {

class EmptyStore : public db::DbPort {
 public:
  boost::asio::awaitable<Result<LogRecord, db::Error>> store_log(const LogRequest&) override {
    co_return db::Error{db::ErrorKind::Unknown, "not used here"};
  }
  boost::asio::awaitable<Result<std::vector<LogRecord>, db::Error>> get_logs(const db::LogFilter&) override {
    co_return std::vector<LogRecord>{};
  }
  boost::asio::awaitable<Result<std::vector<LogRecord>, db::Error>> get_logs_after(std::int64_t, const db::LogFilter&,
                                                                                   std::int64_t) override {
    co_return std::vector<LogRecord>{};
  }
  boost::asio::awaitable<Result<std::vector<std::string>, db::Error>> get_apps() override {
    co_return std::vector<std::string>{};
  }
  boost::asio::awaitable<Result<db::Volume, db::Error>> get_volume(const db::LogFilter&, std::chrono::seconds,
                                                                   std::int64_t) override {
    co_return db::Volume{};
  }
};

}  // namespace varrow::testing
