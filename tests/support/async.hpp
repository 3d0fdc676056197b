#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace varrow::testing {

// Runs `task` on `context` (driving it from the calling thread) until it
// completes, and returns its value. Throws when it takes longer than `limit`,
// so a hung test fails instead of stalling the suite. Other tasks on the
// context run meanwhile and stay pending afterwards.
template <class T>
T run_until_done(boost::asio::io_context& context, boost::asio::awaitable<T> task,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto future = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("task did not complete in time");
    context.restart();
    context.run_for(std::chrono::milliseconds(5));
  }
  return future.get();
}

// Drives `context` until `condition` holds or `limit` passes; true when it held.
inline bool run_until(boost::asio::io_context& context, const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    context.restart();
    context.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace varrow::testing
