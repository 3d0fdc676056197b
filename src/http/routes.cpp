/*
 * Holds a server's routes and the ready-made heads of its status-only answers. find, body and open
 * all go through match, so they agree on the route for a request.
 */
#include "http/routes.hpp"

#include "http/wire.hpp"

namespace varrow::http {

// Makes the heads usable even if no response step is ever set.
Routes::Routes() { prepare_heads(); }

void Routes::set_response_step(ResponseStep step) {
  step_ = std::move(step);
  prepare_heads();
}

// Must run again whenever the step changes, as the heads contain its headers. Clearing comes
// before the skip, so a skipped status is left empty, which prepared_head reports as nullptr.
void Routes::prepare_heads() {
  for (auto& prepared : prepared_) {
    Response response{prepared.status, {}, {}};
    finish(response);
    prepared.head.clear();
    // A step that changes the status or gives a body is left to run per answer.
    if (response.status != prepared.status || !response.body.empty()) continue;
    append_head(prepared.head, response.status, response.headers, Framing{11, true, 0});
  }
}

const std::string* Routes::prepared_head(unsigned status) const {
  for (const auto& prepared : prepared_) {
    if (prepared.status == status) return prepared.head.empty() ? nullptr : &prepared.head;
  }
  return nullptr;
}

void Routes::add(Method method, std::string path, Handler handler, Body body, Access access) {
  routes_.push_back(Route{method, std::move(path), std::move(handler), body, access});
}

// The order of registration decides: an any_path route hides later ones of its method, and a HEAD
// route must come before a matching GET route to be picked.
const Routes::Route* Routes::match(Method method, std::string_view path) const {
  for (const auto& route : routes_) {
    bool method_matches = route.method == method || (method == Method::Head && route.method == Method::Get);
    if (method_matches && (route.path == any_path || route.path == path)) return &route;
  }
  return nullptr;
}

// The pointer leads into `routes_`, so a later add may invalidate it.
const Handler* Routes::find(Method method, std::string_view path) const {
  const Route* route = match(method, path);
  return route != nullptr ? &route->handler : nullptr;
}

Body Routes::body(Method method, std::string_view path) const {
  const Route* route = match(method, path);
  return route != nullptr ? route->body : Body::Small;
}

bool Routes::open(Method method, std::string_view path) const {
  const Route* route = match(method, path);
  return route != nullptr && route->access == Access::Open;
}

}  // namespace varrow::http
