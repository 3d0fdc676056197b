/*
 * Collects written bytes in one buffer while another is being sent, swapping the two each time a
 * socket write ends. A write completes at once while the backlog is small; otherwise its handler
 * is parked until the next socket write finishes. The first failure is kept and handed to every
 * later write and flush.
 */
#include "api/ws/write_behind_socket.hpp"

#include <boost/asio/write.hpp>

namespace varrow::api {
namespace {

namespace net = boost::asio;

// Posting keeps a handler from running inside the call that started the operation, where it could
// re-enter this state halfway through a change.
template <class Handler, class... Args>
void post_completion(const net::any_io_executor& executor, Handler handler, Args... args) {
  net::post(executor, [handler = std::move(handler), args...]() mutable { std::move(handler)(args...); });
}

}  // namespace

WriteBehindSocket::WriteBehindSocket(next_layer_type socket) : state_(std::make_shared<State>(std::move(socket))) {}

void WriteBehindSocket::State::complete_write(const std::shared_ptr<State>& state, WriteHandler handler,
                                              executor_type executor, std::size_t size) {
  if (state->failed) {
    post_completion(executor, std::move(handler), state->failed, std::size_t{0});
  } else if (state->pending.size() > kMaxTakenIn) {
    state->blocked = std::make_unique<BlockedWrite>(BlockedWrite{std::move(handler), std::move(executor), size});
  } else {
    post_completion(executor, std::move(handler), error_code{}, size);
  }
}

void WriteBehindSocket::State::when_flushed(const std::shared_ptr<State>& state, FlushHandler handler,
                                            executor_type executor) {
  // No write in flight also means nothing pending, because take_in starts one whenever the socket
  // is idle.
  if (state->failed || !state->writing) {
    post_completion(executor, std::move(handler), state->failed);
    return;
  }
  state->flush_waiters.push_back(FlushWaiter{std::move(handler), std::move(executor)});
}

void WriteBehindSocket::State::start_socket_write(const std::shared_ptr<State>& state) {
  state->in_flight.clear();
  // The swap keeps both buffers' capacity for reuse, and in_flight must then stay untouched until
  // the socket write completes, since the write reads from it.
  state->in_flight.swap(state->pending);
  state->writing = true;
  net::async_write(state->socket, net::buffer(state->in_flight),
                   [state](const error_code& ec, std::size_t) { on_socket_written(state, ec); });
}

void WriteBehindSocket::State::on_socket_written(const std::shared_ptr<State>& state, const error_code& ec) {
  state->writing = false;
  if (ec) {
    state->failed = ec;
    state->pending.clear();
  } else if (!state->pending.empty()) {
    start_socket_write(state);
  }
  // A blocked write's bytes have now been handed to the socket, or never will be.
  if (state->blocked) {
    auto blocked = std::move(state->blocked);
    post_completion(blocked->executor, std::move(blocked->handler), state->failed,
                    state->failed ? std::size_t{0} : blocked->size);
  }
  // Checked again because start_socket_write above may have set it: flush waiters stay queued
  // until a write ends with nothing left to send, or fails.
  if (!state->writing) {
    auto waiters = std::move(state->flush_waiters);
    state->flush_waiters.clear();
    for (auto& waiter : waiters) post_completion(waiter.executor, std::move(waiter.handler), state->failed);
  }
}

void teardown(boost::beast::role_type role, WriteBehindSocket& socket, boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, socket.next_layer(), ec);
}

}  // namespace varrow::api
