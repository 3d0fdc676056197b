#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace varrow {

// The worker threads that run every task but the main one: one context per
// thread, each run by its thread alone, so that a task and its sockets stay
// on one thread and a ready handler never wakes another to run it. They run
// for the life of the process; nothing joins them on exit (there is no
// orderly shutdown), so the destructor only stops and joins for tests.
class Runtime {
 public:
  explicit Runtime(std::size_t threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first thread's executor: the home of the tasks that start others
  // (listeners, pools, the API), which `spread` then hands new connections
  // to every thread in turn.
  boost::asio::any_io_executor executor();
  // Each thread's executor in turn.
  boost::asio::any_io_executor next_executor();
  std::size_t threads() const { return threads_.size(); }

 private:
  struct Thread;
  std::vector<std::unique_ptr<Thread>> threads_;
  std::atomic<std::size_t> next_{0};
};

// The executor for a new unit of work (a connection) begun by a task on
// `from`: the next thread of the runtime `from` belongs to, or `from` itself
// outside a runtime.
boost::asio::any_io_executor spread(const boost::asio::any_io_executor& from);

}  // namespace varrow
