#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/gate.hpp"
#include "http/message.hpp"

namespace varrow::http {

// A route's handler. The request lives until the returned awaitable completes.
using Handler = std::function<boost::asio::awaitable<Reply>(Request&)>;

// Runs on every response after the handler, or after the 405 answer for an
// unrouted request. A function of the response alone: the answers that carry
// nothing but a status are finished once, ahead of their requests.
using ResponseStep = std::function<void(Response&)>;

// The path of a route that matches every path.
inline constexpr std::string_view any_path = "*";

// What a route reads of a request body. Most routes take none and read at
// most a small body (see Limits); only a route that is given its payload in
// the body reads it whole, whatever its size.
enum class Body { Small, Whole };

// Whether a route needs the listener's scope (see Guard) or is open to
// anyone: health and readiness probes, the page's files, CORS preflights
// (which browsers send without credentials).
enum class Access { Guarded, Open };

// What every request of a listener needs, checked before it is routed: a
// credential with `scope`, unless its route is open. A request no route
// takes needs it too, so that a route added later is guarded without a word.
struct Guard {
  auth::GateHandle gate;
  auth::Scope scope = auth::Scope::Read;
  std::string listener;  // its name in the refusal log: "ingestion", "query", "admin"
};

// The routing table of one server, fixed before it listens and then only read.
class Routes {
 public:
  Routes();

  void add(Method method, std::string path, Handler handler, Body body = Body::Small, Access access = Access::Guarded);
  void set_guard(Guard guard) { guard_ = std::move(guard); }
  // The guard when it checks anything: set, and with tokens configured.
  const Guard* guard() const { return guard_.gate && guard_.gate->enabled() ? &guard_ : nullptr; }
  void set_response_step(ResponseStep step);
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
  // Whether the route that find() picks is open; false without a route.
  bool open(Method method, std::string_view path) const;

  // Runs the response step, if any.
  void finish(Response& response) const {
    if (step_) step_(response);
  }

  // The whole head of an answer that carries only a status (no header or
  // body of its own: 200, 201, 405) to a kept-alive HTTP/1.1 request, the
  // response step applied; nullptr for any other status. Under load nearly
  // every answer is one of these, so it is written once, not per request.
  const std::string* prepared_head(unsigned status) const;

 private:
  struct Route {
    Method method;
    std::string path;
    Handler handler;
    Body body;
    Access access;
  };
  const Route* match(Method method, std::string_view path) const;
  void prepare_heads();

  struct Prepared {
    unsigned status;
    std::string head;
  };

  std::vector<Route> routes_;
  ResponseStep step_;
  Guard guard_;
  bool request_log_ = true;
  std::array<Prepared, 3> prepared_{{{200, {}}, {201, {}}, {405, {}}}};
};

}  // namespace varrow::http
