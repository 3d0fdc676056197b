#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/db.hpp"

namespace varrow::config {

// Where the live feed's records come from: the records this instance stores,
// or those every instance stores, shared over NATS.
enum class FeedSource : std::uint8_t { Local, Nats };

struct ApiConfig {
  static constexpr std::uint16_t default_port = 8022;
  static constexpr std::uint16_t default_ws_port = 8023;
  static constexpr std::uint64_t default_query_timeout_s = 10;

  std::string host;
  std::uint16_t port = default_port;
  std::string ws_host;
  std::uint16_t ws_port = default_ws_port;
  // Server-side limit on each statement of the query API; 0 sets none.
  std::uint64_t query_timeout_s = default_query_timeout_s;
  FeedSource feed = FeedSource::Local;
  // Another server for the listings (GET /logs, GET /apps), typically a
  // streaming replica; nothing: the `db` section's. Keys it leaves out take
  // the defaults of `db`'s keys, not `db`'s values.
  std::optional<DbConfig> db;

  bool operator==(const ApiConfig&) const = default;
};

}  // namespace varrow::config
