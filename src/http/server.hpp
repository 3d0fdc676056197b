#pragma once

// The HTTP/1.1 server shared by the ingestion adapter and the query API:
// routes by method and path, a response step after every answer, the default
// request log, keep-alive, and one task per connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "http/routes.hpp"
#include "model/generic_error.hpp"
#include "model/result.hpp"
#include "tls/handle.hpp"

namespace varrow::http {

// What one connection may cost the server. A connection past a time limit is
// closed without an answer; a request past a size limit is answered and the
// connection then closed.
struct Limits {
  // A request head must arrive whole within this; for the first request of a
  // connection the time counts from the accept, for later ones from their
  // first byte.
  std::chrono::milliseconds head_time = std::chrono::seconds(30);
  // The longest a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_time = std::chrono::seconds(60);
  // The largest request head (request line and header fields); past it the
  // answer is 431 with an empty body.
  std::size_t head_bytes = 64 * 1024;
  // The largest body read for a route that takes none (Body::Small) or for a
  // request no route takes. A larger one is not read: the request is
  // answered as usual and the connection closed.
  std::size_t small_body_bytes = 64 * 1024;
};

// A socket bound and listening, not yet accepting.
class Listener {
 public:
  struct Impl;

  explicit Listener(std::unique_ptr<Impl> impl);
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  std::uint16_t port() const;
  // The bound address as announced: "127.0.0.1:8021", "[::1]:8021".
  const std::string& address() const;

  // Hands the socket over to the accept loop.
  std::unique_ptr<Impl> release() &&;

 private:
  std::unique_ptr<Impl> impl_;
};

// Resolves `address` ("host:port"; a host name is looked up) and binds the
// first resolved address that can be bound, then logs "Server listening on "
// and the bound address. The error is the system's text for the resolve or
// bind failure. Runs on the calling task's executor. With `tls`, every
// connection speaks TLS with the context current when it is accepted.
boost::asio::awaitable<Result<Listener, GenericError>> listen(std::string address,
                                                              tls::ServerContextHandle tls = nullptr);

// Accepts connections, each served by a task of its own on the calling task's
// executor, until the process's orderly stop closes the listener.
boost::asio::awaitable<void> serve(Listener listener, std::shared_ptr<const Routes> routes, Limits limits = {});

// A server whose handlers all reach one `State`. The state lives as long as
// the server's routes, that is for as long as any connection is served.
template <class State>
class Server {
 public:
  using StateHandler = std::function<boost::asio::awaitable<Reply>(Request&, const State&)>;

  explicit Server(State state)
      : state_(std::make_shared<const State>(std::move(state))), routes_(std::make_shared<Routes>()) {}

  // Routes are matched in the order they are added.
  Server& route(Method method, std::string path, StateHandler handler, Body body = Body::Small,
                Access access = Access::Guarded) {
    // Not a coroutine itself: it only starts the handler's coroutine, whose
    // state reference stays valid because the routes own `state`.
    routes_->add(
        method, std::move(path),
        [state = state_, handler = std::move(handler)](Request& request) { return handler(request, *state); }, body,
        access);
    return *this;
  }

  Server& guard(Guard guard) {
    routes_->set_guard(std::move(guard));
    return *this;
  }

  Server& response_step(ResponseStep step) {
    routes_->set_response_step(std::move(step));
    return *this;
  }

  const State& state() const { return *state_; }
  std::shared_ptr<const Routes> routes() const { return routes_; }

  boost::asio::awaitable<void> serve(Listener listener, Limits limits = {}) const {
    return http::serve(std::move(listener), routes_, limits);
  }

 private:
  std::shared_ptr<const State> state_;
  std::shared_ptr<Routes> routes_;
};

// 200 with an empty body; the request is not looked at.
template <class State>
boost::asio::awaitable<Reply> ok(Request&, const State&) {
  co_return Reply::with_status(200);
}

}  // namespace varrow::http
