#pragma once

// The transport under a monitoring client's WebSocket stream. Reads go straight
// to the socket. Writes are taken in at once and handed to the socket by one
// socket write at a time: the frames written while a socket write is in flight
// leave together in the next one. A client that keeps up sees no difference; a
// client that falls behind costs one system call per batch of records instead
// of one per record, which is what lets the service catch up after a burst.
//
// Only for one WebSocket stream on one strand: the stream serialises its
// writes, and everything here runs on the socket's executor.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace varrow::api {

class WriteBehindSocket {
 public:
  using executor_type = boost::asio::any_io_executor;
  using next_layer_type = boost::asio::ip::tcp::socket;
  using error_code = boost::system::error_code;

  // Taken in beyond this, a write completes only once the bytes before it
  // have reached the socket: the backlog then stays in the client's outbox,
  // where its bound applies.
  static constexpr std::size_t kMaxTakenIn = 64 * 1024;

  explicit WriteBehindSocket(next_layer_type socket);
  WriteBehindSocket(WriteBehindSocket&&) noexcept = default;
  WriteBehindSocket& operator=(WriteBehindSocket&&) noexcept = default;

  executor_type get_executor() noexcept { return state_->socket.get_executor(); }
  next_layer_type& next_layer() noexcept { return state_->socket; }
  const next_layer_type& next_layer() const noexcept { return state_->socket; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return state_->socket.async_read_some(buffers, std::forward<Token>(token));
  }

  // Completes (never inline) once the bytes are taken in, or with the failure
  // of an earlier socket write.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [state = state_](auto handler, const ConstBuffers& data) {
          auto executor = boost::asio::get_associated_executor(handler, state->socket.get_executor());
          std::size_t size = boost::asio::buffer_size(data);
          State::take_in(state, data);
          State::complete_write(state, WriteHandler(std::move(handler)), executor_type(executor), size);
        },
        token, buffers);
  }

  // Completes once everything taken in has reached the socket, or with the
  // failure that stopped it.
  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [state = state_](auto handler) {
          auto executor = boost::asio::get_associated_executor(handler, state->socket.get_executor());
          State::when_flushed(state, FlushHandler(std::move(handler)), executor_type(executor));
        },
        token);
  }

 private:
  using WriteHandler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
  using FlushHandler = boost::asio::any_completion_handler<void(error_code)>;

  // Shared with the socket write in flight, so that the write may finish
  // after the stream above has been destroyed.
  struct State {
    explicit State(next_layer_type s) : socket(std::move(s)) {}

    template <class ConstBuffers>
    static void take_in(const std::shared_ptr<State>& state, const ConstBuffers& data) {
      if (state->failed) return;
      for (auto it = boost::asio::buffer_sequence_begin(data); it != boost::asio::buffer_sequence_end(data); ++it) {
        boost::asio::const_buffer piece(*it);
        state->pending.append(static_cast<const char*>(piece.data()), piece.size());
      }
      if (!state->writing && !state->pending.empty()) start_socket_write(state);
    }

    static void complete_write(const std::shared_ptr<State>& state, WriteHandler handler, executor_type executor,
                               std::size_t size);
    static void when_flushed(const std::shared_ptr<State>& state, FlushHandler handler, executor_type executor);
    static void start_socket_write(const std::shared_ptr<State>& state);
    static void on_socket_written(const std::shared_ptr<State>& state, const error_code& ec);

    next_layer_type socket;
    std::string pending;     // taken in, not yet handed to the socket
    std::string in_flight;   // handed to the socket write in flight
    bool writing = false;
    error_code failed;       // the socket write that failed; every later write fails with it
    struct BlockedWrite {
      WriteHandler handler;
      executor_type executor;
      std::size_t size;
    };
    std::unique_ptr<BlockedWrite> blocked;  // one at most: the stream above writes one at a time
    struct FlushWaiter {
      FlushHandler handler;
      executor_type executor;
    };
    std::vector<FlushWaiter> flush_waiters;
  };

  std::shared_ptr<State> state_;
};

// The closing handshake's last step, for the stream above: whatever was taken
// in goes out first, then the socket is torn down as a plain TCP socket is.
void teardown(boost::beast::role_type role, WriteBehindSocket& socket, boost::system::error_code& ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, WriteBehindSocket& socket, TeardownHandler&& handler) {
  socket.async_flush([role, &socket, handler = std::forward<TeardownHandler>(handler)](
                         const boost::system::error_code&) mutable {
    boost::beast::websocket::async_teardown(role, socket.next_layer(), std::move(handler));
  });
}

}  // namespace varrow::api
