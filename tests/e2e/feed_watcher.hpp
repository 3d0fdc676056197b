#pragma once

// A blocking WebSocket client of the live feed for the end-to-end tests.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace varrow::testing {

namespace feed_net = boost::asio;
namespace feed_websocket = boost::beast::websocket;

// A feed client on one target; `refused_status` holds the HTTP status when the
// upgrade was refused.
class Watcher {
 public:
  Watcher(std::uint16_t port, const std::string& target) : ws_(context_) {
    feed_net::ip::tcp::resolver resolver(context_);
    feed_net::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    set_timeout(std::chrono::seconds(10));
    feed_websocket::response_type response;
    boost::system::error_code ec;
    ws_.handshake(response, fmt::format("127.0.0.1:{}", port), target, ec);
    if (ec) refused_status = response.result_int();
  }

  std::optional<unsigned> refused_status;

  // The next record's msg, or nullopt on a close, a failure or a time-out.
  std::optional<std::string> next_msg(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto text = next_text(limit);
    if (!text) return std::nullopt;
    return nlohmann::json::parse(*text).at("msg").get<std::string>();
  }

  // Waits at most `limit`; a read that times out leaves the stream unusable.
  std::optional<std::string> next_text(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    boost::beast::flat_buffer buffer;
    std::optional<boost::system::error_code> done;
    ws_.async_read(buffer, [&](boost::system::error_code ec, std::size_t) { done = ec; });
    context_.restart();
    context_.run_for(limit);
    if (!done) {
      boost::system::error_code ignored;
      ws_.next_layer().cancel(ignored);
      context_.restart();
      context_.run();
      last_error = feed_net::error::timed_out;
      return std::nullopt;
    }
    if (*done) {
      last_error = *done;
      return std::nullopt;
    }
    return boost::beast::buffers_to_string(buffer.data());
  }

  // Messages (msg texts) up to and including the first whose msg is `marker`.
  std::vector<std::string> until(const std::string& marker) {
    std::vector<std::string> got;
    while (auto msg = next_msg()) {
      got.push_back(*msg);
      if (*msg == marker) break;
    }
    return got;
  }

  feed_websocket::close_reason close_reason() const { return ws_.reason(); }
  boost::system::error_code last_error;

 private:
  void set_timeout(std::chrono::milliseconds limit) {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  feed_net::io_context context_;
  feed_websocket::stream<feed_net::ip::tcp::socket> ws_;
};

}  // namespace varrow::testing
