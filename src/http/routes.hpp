#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace varrow::http {

// A route's handler. The request lives until the returned awaitable completes.
using Handler = std::function<boost::asio::awaitable<Reply>(Request&)>;

// Runs on every response after the handler, or after the 405 answer for an
// unrouted request.
using ResponseStep = std::function<void(Response&)>;

// The path of a route that matches every path.
inline constexpr std::string_view any_path = "*";

// What a route reads of a request body. Most routes take none and read at
// most a small body (see Limits); only a route that is given its payload in
// the body reads it whole, whatever its size.
enum class Body { Small, Whole };

// The routing table of one server, fixed before it listens and then only read.
class Routes {
 public:
  void add(Method method, std::string path, Handler handler, Body body = Body::Small);
  void set_response_step(ResponseStep step) { step_ = std::move(step); }
  // Whether requests get the default request lines; on by default. Off for a
  // server polled by machines, whose every poll would log two lines.
  void set_request_log(bool on) { request_log_ = on; }
  bool request_log() const { return request_log_; }

  // The first route, in registration order, whose method and path match;
  // HEAD also matches GET routes. nullptr when none does: the server answers
  // 405 then, never 404.
  const Handler* find(Method method, std::string_view path) const;
  // What the route that find() picks reads of a body; Small without a route.
  Body body(Method method, std::string_view path) const;

  // Runs the response step, if any.
  void finish(Response& response) const {
    if (step_) step_(response);
  }

 private:
  struct Route {
    Method method;
    std::string path;
    Handler handler;
    Body body;
  };
  const Route* match(Method method, std::string_view path) const;

  std::vector<Route> routes_;
  ResponseStep step_;
  bool request_log_ = true;
};

}  // namespace varrow::http
