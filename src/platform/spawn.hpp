#pragma once

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "platform/fatal.hpp"

namespace varrow {

// Starts a detached task. Nothing is awaited on its outcome; an exception that
// escapes it ends that task alone, reported on standard error like any broken
// invariant, and never reaches the runtime's threads.
template <class Executor, class Awaitable>
void spawn_detached(Executor&& executor, Awaitable&& task, std::string name) {
  boost::asio::co_spawn(std::forward<Executor>(executor), std::forward<Awaitable>(task),
                        [name = std::move(name)](const std::exception_ptr& error) {
                          if (!error) return;
                          try {
                            std::rethrow_exception(error);
                          } catch (const std::exception& e) {
                            report_task_fault(name, e.what());
                          } catch (...) {
                            report_task_fault(name, "unknown exception");
                          }
                        });
}

}  // namespace varrow
