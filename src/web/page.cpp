#include "web/page.hpp"

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "web/assets.hpp"

namespace varrow::web {
namespace {

// The page loads only its own files and talks only to the service's APIs.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self' http: https: ws: wss:; img-src 'self' data:; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

http::Reply answer(std::string_view content_type, std::string body) {
  auto reply = http::Reply::with_status(200);
  reply.response.append_header("Content-Type", std::string(content_type));
  // The files change with the binary; a browser asks again after an upgrade.
  reply.response.append_header("Cache-Control", "no-cache");
  reply.response.append_header("X-Content-Type-Options", "nosniff");
  reply.response.append_header("Content-Security-Policy", kContentSecurityPolicy);
  reply.response.body = std::move(body);
  return reply;
}

}  // namespace

std::string page_config_json(const config::ApiConfig& api) {
  return nlohmann::json{
      {"api_host", api.host}, {"api_port", api.port}, {"ws_host", api.ws_host}, {"ws_port", api.ws_port}}
      .dump();
}

void mount_page(http::Routes& routes, const config::ApiConfig& api) {
  using http::Method;
  auto config_body = std::make_shared<const std::string>(page_config_json(api));
  // The page and its files hold nothing secret and are open: the page asks
  // for a token itself when the APIs want one.
  constexpr auto kOpen = http::Access::Open;
  routes.add(
      Method::Get, "/config.json",
      [config_body](http::Request&) -> boost::asio::awaitable<http::Reply> {
        co_return answer("application/json", *config_body);
      },
      http::Body::Small, kOpen);
  for (const Asset& asset : assets()) {
    auto handler = [&asset](http::Request&) -> boost::asio::awaitable<http::Reply> {
      co_return answer(asset.content_type, std::string(asset.body));
    };
    if (asset.path == "/index.html") routes.add(Method::Get, "/", handler, http::Body::Small, kOpen);
    routes.add(Method::Get, std::string(asset.path), handler, http::Body::Small, kOpen);
  }
}

}  // namespace varrow::web
