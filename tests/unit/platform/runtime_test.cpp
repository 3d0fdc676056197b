/*
 * Checks how a runtime hands out work: posting to an executor reveals the thread that serves it,
 * and `spread` is expected to go round the runtime's threads. An executor from a plain
 * `io_context` must come back unchanged.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/runtime.hpp"

namespace net = boost::asio;

namespace {

// Posts a handler and blocks until it has run, so it must not be called from the executor's own
// thread, where the handler could never start.
std::thread::id thread_of(const net::any_io_executor& executor) {
  std::promise<std::thread::id> ran;
  net::post(executor, [&] { ran.set_value(std::this_thread::get_id()); });
  auto future = ran.get_future();
  EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  return future.get();
}

}  // namespace

TEST(Runtime, WorkSpreadFromItsHomeThreadVisitsEveryThreadInTurnAndEachExecutorKeepsToOneThread) {
  varrow::Runtime runtime(3);
  const auto home = runtime.executor();
  EXPECT_EQ(thread_of(home), thread_of(runtime.executor()));

  std::vector<net::any_io_executor> spread;
  // Six executors over three threads make two full rounds, so entries `i` and `i + 3` must share a
  // thread.
  for (int i = 0; i < 6; ++i) spread.push_back(varrow::spread(home));
  std::set<std::thread::id> threads;
  for (int i = 0; i < 3; ++i) {
    const auto id = thread_of(spread[i]);
    threads.insert(id);
    // The same thread again one round later, and for every handler of it.
    EXPECT_EQ(thread_of(spread[i + 3]), id);
    EXPECT_EQ(thread_of(spread[i]), id);
  }
  EXPECT_EQ(threads.size(), 3u);
  // The test's own thread must not be among those that run handlers.
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(Runtime, AnExecutorOutsideARuntimeSpreadsToItself) {
  // This context is never run. Only the executors are compared, so no handler is needed.
  net::io_context context;
  const net::any_io_executor own = context.get_executor();
  EXPECT_TRUE(varrow::spread(own) == own);
}
