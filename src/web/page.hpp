#pragma once

// The browser page: a live tail over the WebSocket feed and a search over the
// query API, served as static files built into the binary. It is mounted on
// the admin listener, never on the ingestion or query ports.

#include "config/api.hpp"
#include "http/routes.hpp"

namespace varrow::web {

// Adds GET "/" (the page), a route for each of its files, and
// "/config.json": the query API's and the feed's hosts and ports from `api`,
// from which the page's script builds their addresses.
void mount_page(http::Routes& routes, const config::ApiConfig& api);

// The body of "/config.json".
std::string page_config_json(const config::ApiConfig& api);

}  // namespace varrow::web
