#include "http/routes.hpp"

namespace varrow::http {

void Routes::add(Method method, std::string path, Handler handler, Body body, Access access) {
  routes_.push_back(Route{method, std::move(path), std::move(handler), body, access});
}

const Routes::Route* Routes::match(Method method, std::string_view path) const {
  for (const auto& route : routes_) {
    bool method_matches = route.method == method || (method == Method::Head && route.method == Method::Get);
    if (method_matches && (route.path == any_path || route.path == path)) return &route;
  }
  return nullptr;
}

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
