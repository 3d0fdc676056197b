/*
 * Runs one context on several threads; the work guard keeps idle threads from returning until the
 * destructor stops and joins them.
 */
#include "runtime.hpp"

namespace varrow {

Runtime::Runtime(std::size_t threads)
    : context_(static_cast<int>(threads)), work_(boost::asio::make_work_guard(context_)) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { context_.run(); });
  }
}

Runtime::~Runtime() {
  work_.reset();
  context_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace varrow
