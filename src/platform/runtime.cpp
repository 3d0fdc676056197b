#include "platform/runtime.hpp"

#include <exception>

#include "platform/fatal.hpp"

namespace varrow {

Runtime::Runtime(std::size_t threads)
    : context_(static_cast<int>(threads)), work_(boost::asio::make_work_guard(context_)) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      // An exception out of a handler ends that handler's work only; the
      // thread goes back to serving every other task.
      for (;;) {
        try {
          context_.run();
          return;
        } catch (const std::exception& e) {
          report_task_fault("A task on a worker thread failed", e.what());
        } catch (...) {
          report_task_fault("A task on a worker thread failed");
        }
      }
    });
  }
}

Runtime::~Runtime() {
  work_.reset();
  context_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace varrow
