#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace varrow::feed {

// The socket under a live feed connection's WebSocket stream. Under load a
// client is sent many small frames; written one by one they cost a system
// call each on both ends. Here every write is copied into a buffer and
// completes at once, and the buffer reaches the socket in one write whenever
// no write is in flight, so whatever arrives meanwhile goes out together with
// the next. The connection's writer appends the frames of a batch of live
// records itself (append()), then sends them and waits for them to reach the
// socket (async_drain()) before it takes more from its outbox, so what waits for a slow client stays in the
// outbox, which bounds it and drops such a client. The stream's own writes
// (the replay, pongs, the close frame) go through async_write_some: one that
// finds the buffer over its bound completes only once the socket has taken
// what was buffered.
//
// Everything runs on the socket's strand. A failed socket write is reported
// to the write waiting then, or else to the next one.
//
// `Socket` is a TCP socket, or a TLS stream over one: then a batch is
// encrypted as one write too.
template <class Socket>
class BasicGatheringSocket {
 public:
  using socket_type = Socket;
  using executor_type = typename socket_type::executor_type;

  static constexpr std::size_t kBound = 64 * 1024;

  explicit BasicGatheringSocket(socket_type socket) : state_(std::make_shared<State>(std::move(socket))) {}
  // Ends a write in flight, which holds the state until it completes.
  ~BasicGatheringSocket() {
    boost::system::error_code ignored;
    state_->socket.lowest_layer().close(ignored);
  }
  BasicGatheringSocket(const BasicGatheringSocket&) = delete;
  BasicGatheringSocket& operator=(const BasicGatheringSocket&) = delete;

  executor_type get_executor() noexcept { return state_->socket.get_executor(); }
  // The bare socket: Beast's lowest layer (for its time-outs), and what the
  // connection closes.
  socket_type& next_layer() noexcept { return state_->socket; }

  // Buffers bytes without sending them, so that a batch of appends goes out
  // in one write: async_drain() sends them. Dropped once the socket has failed.
  void append(std::string_view bytes) {
    if (!state_->failed) state_->pending.append(bytes);
  }

  void close(boost::system::error_code& ec) { state_->socket.lowest_layer().close(ec); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return state_->socket.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [state = state_](auto handler, const ConstBuffers& data) {
          if (state->failed) {
            complete(std::move(handler), state->socket.get_executor(), state->failed, 0);
            return;
          }
          const std::size_t n = boost::asio::buffer_size(data);
          const std::size_t at = state->pending.size();
          state->pending.resize(at + n);
          boost::asio::buffer_copy(boost::asio::buffer(state->pending.data() + at, n), data);
          if (state->pending.size() <= kBound) {
            if (!state->flushing) flush(state);
            complete(std::move(handler), state->socket.get_executor(), {}, n);
            return;
          }
          state->waiting =
              std::make_unique<Waiting<decltype(handler)>>(std::move(handler), state->socket.get_executor(), n);
          if (!state->flushing) flush(state);
        },
        token, buffers);
  }

  // Sends what is buffered and completes once everything written or
  // appended so far has reached the socket (or the socket failed): the
  // writer takes its next batch, and the teardown of a closing stream
  // starts, only then.
  template <class Handler>
  void async_drain(Handler handler) {
    if (!state_->flushing && state_->pending.empty()) {
      complete(std::move(handler), get_executor(), state_->failed, 0);
      return;
    }
    state_->drained.push_back(std::make_unique<Waiting<Handler>>(std::move(handler), get_executor(), 0));
    if (!state_->flushing) flush(state_);
  }

 private:
  struct Completion {
    virtual ~Completion() = default;
    virtual void complete(boost::system::error_code ec) = 0;
  };

  template <class Handler>
  struct Waiting final : Completion {
    Waiting(Handler h, executor_type ex, std::size_t n) : handler(std::move(h)), executor(std::move(ex)), bytes(n) {}
    // Called from the socket's own completion, on the strand: the handler
    // may run at once.
    void complete(boost::system::error_code ec) override {
      auto target = boost::asio::get_associated_executor(handler, executor);
      boost::asio::dispatch(target,
                            [h = std::move(handler), ec, n = ec ? 0 : bytes]() mutable { std::move(h)(ec, n); });
    }
    Handler handler;
    executor_type executor;
    std::size_t bytes;
  };

  // Shared with the write in flight, which may end after the stream is gone.
  struct State {
    explicit State(socket_type s) : socket(std::move(s)) {}
    socket_type socket;
    std::string pending;
    std::string in_flight;
    bool flushing = false;
    boost::system::error_code failed;
    std::unique_ptr<Completion> waiting;               // a write over the bound
    std::vector<std::unique_ptr<Completion>> drained;  // the writer's and a teardown's
  };

  template <class Handler>
  static void complete(Handler handler, const executor_type& fallback, boost::system::error_code ec, std::size_t n) {
    auto executor = boost::asio::get_associated_executor(handler, fallback);
    boost::asio::post(executor, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }

  static void flush(const std::shared_ptr<State>& state) {
    state->flushing = true;
    state->in_flight.swap(state->pending);
    state->pending.clear();
    boost::asio::async_write(state->socket, boost::asio::buffer(state->in_flight),
                             [state](boost::system::error_code ec, std::size_t) { flushed(state, ec); });
  }

  // The next write starts before any waiting handler runs, so a handler that
  // writes again only adds to it.
  static void flushed(const std::shared_ptr<State>& state, boost::system::error_code ec) {
    state->flushing = false;
    state->in_flight.clear();
    std::unique_ptr<Completion> waiting;
    std::vector<std::unique_ptr<Completion>> drained;
    if (ec) {
      state->failed = ec;
      state->pending.clear();
      waiting = std::move(state->waiting);
      drained = std::exchange(state->drained, {});
    } else {
      if (state->pending.size() <= kBound) waiting = std::move(state->waiting);
      if (!state->pending.empty()) {
        flush(state);
      } else {
        drained = std::exchange(state->drained, {});
      }
    }
    if (waiting) waiting->complete(ec);
    for (auto& d : drained) d->complete(ec);
  }

  std::shared_ptr<State> state_;
};

using GatheringSocket = BasicGatheringSocket<boost::asio::ip::tcp::socket>;

// Beast closes a WebSocket stream through these, found by argument lookup:
// what was written, the close frame included, reaches the socket first.
template <class Socket, class Handler>
void async_teardown(boost::beast::role_type role, BasicGatheringSocket<Socket>& socket, Handler&& handler) {
  socket.async_drain(
      [role, &socket, h = std::forward<Handler>(handler)](boost::system::error_code, std::size_t) mutable {
        // Beast keeps the TCP socket's overload in websocket and the TLS
        // stream's in beast itself.
        using boost::beast::async_teardown;
        using boost::beast::websocket::async_teardown;
        async_teardown(role, socket.next_layer(), std::move(h));
      });
}

template <class Socket>
void teardown(boost::beast::role_type role, BasicGatheringSocket<Socket>& socket, boost::system::error_code& ec) {
  using boost::beast::teardown;
  using boost::beast::websocket::teardown;
  teardown(role, socket.next_layer(), ec);
}

}  // namespace varrow::feed
