#pragma once

// Checks shared by the tests of both HTTP servers.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/log_capture.hpp"

namespace varrow::testing {

// The response step of both servers: the two CORS headers once each, and a
// JSON content type whatever the body.
inline void expect_cors(const HttpResponse& response) {
  using Values = std::vector<std::string>;
  EXPECT_EQ(response.header_values("Access-Control-Allow-Origin"), Values{"*"});
  EXPECT_EQ(response.header_values("Access-Control-Allow-Headers"), Values{"*"});
  EXPECT_EQ(response.header_values("Content-Type"), Values{"application/json"});
  EXPECT_TRUE(response.header_values("Access-Control-Allow-Methods").empty());
}

// The value of a structured field of a log record, or "<absent>".
inline std::string field(const CapturedRecord& record, std::string_view key) {
  for (const auto& [k, v] : record.fields) {
    if (k == key) return v;
  }
  return "<absent>";
}

// `clients` connections to `port` at once, each on its own thread making
// `requests` exchanges; gives, per client, how many exchanges returned true.
inline std::vector<int> run_clients(std::uint16_t port, int clients, int requests,
                                    const std::function<bool(HttpClient&, int client, int request)>& exchange) {
  std::vector<int> succeeded(static_cast<std::size_t>(clients), 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      HttpClient client(port);
      for (int r = 0; r < requests; ++r) {
        if (exchange(client, i, r)) ++succeeded[static_cast<std::size_t>(i)];
      }
    });
  }
  for (auto& t : threads) t.join();
  return succeeded;
}

}  // namespace varrow::testing
