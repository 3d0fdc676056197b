#include "platform/runtime.hpp"

#include <exception>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include "platform/fatal.hpp"

namespace varrow {
namespace {

// Marks a context as one of a runtime's, so that `spread` finds the others.
class Member final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit Member(boost::asio::execution_context& context) : service(context) {}
  Runtime* runtime = nullptr;

 private:
  void shutdown() override {}
};

// A context whose services can be shut down ahead of its destruction.
class Context final : public boost::asio::io_context {
 public:
  using io_context::io_context;
  using io_context::shutdown;
};

}  // namespace

struct Runtime::Thread {
  // Hint 1: the context is run by one thread only, and Asio's scheduler can
  // skip what it does for handlers shared between threads.
  Context context{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread;
};

Runtime::Runtime(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    auto& added = threads_.emplace_back(std::make_unique<Thread>());
    boost::asio::use_service<Member>(added->context).runtime = this;
  }
  for (auto& t : threads_) {
    t->thread = std::thread([&context = t->context] {
      // An exception out of a handler ends that handler's work only; the
      // thread goes back to serving every other task.
      for (;;) {
        try {
          context.run();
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
  for (auto& t : threads_) {
    t->work.reset();
    t->context.stop();
  }
  for (auto& t : threads_) t->thread.join();
  // What waits on one thread may hold objects of another (an accept on the
  // first holds the socket it makes for the next): every context drops what
  // waits on it before any of them goes.
  for (auto& t : threads_) t->context.shutdown();
  threads_.clear();
}

boost::asio::any_io_executor Runtime::executor() { return threads_.front()->context.get_executor(); }

boost::asio::any_io_executor Runtime::next_executor() {
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % threads_.size();
  return threads_[i]->context.get_executor();
}

boost::asio::any_io_executor spread(const boost::asio::any_io_executor& from) {
  auto& context = boost::asio::query(from, boost::asio::execution::context);
  if (!boost::asio::has_service<Member>(context)) return from;
  return boost::asio::use_service<Member>(context).runtime->next_executor();
}

}  // namespace varrow
