// The browser page: its routes as any listener mounts them, and in headless
// Chromium as the running service serves it on its admin listener, driven by
// a puppeteer script (tests/browser) through the tail and the search.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "http_server/routes.hpp"
#include "service_config.hpp"
#include "service_process.hpp"
#include "support/http_client.hpp"
#include "support/pg_fixture.hpp"
#include "web/page.hpp"

using varrow::config::Config;
using varrow::testing::free_port;
using varrow::testing::HttpClient;
using varrow::testing::PgDatabase;
using varrow::testing::loopback_config_without_nats;
using varrow::testing::wait_ready;
using varrow::testing::ServerRunner;
using varrow::testing::ServiceProcess;

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TEST(Page, ServesItsFilesAndTheAddressesOfTheApis) {
  Config config = Config::defaults();
  config.api.host = "127.0.0.1";
  config.api.ws_host = "127.0.0.1";
  ServerRunner runner;
  auto routes = std::make_shared<varrow::http_server::Routes>();
  varrow::web::mount_page(*routes, config.api);
  HttpClient client(runner.start(routes));

  auto index = client.request("GET", "/");
  ASSERT_EQ(index.status, 200u);
  EXPECT_EQ(index.header_values("Content-Type"), std::vector<std::string>{"text/html; charset=utf-8"});
  EXPECT_NE(index.body.find(R"(<script type="module" src="app.js">)"), std::string::npos);
  EXPECT_EQ(client.request("GET", "/index.html").body, index.body);
  // Every file the page names is served, as a module where it is one, and
  // nothing is loaded from elsewhere.
  for (const char* file : {"/app.js", "/tail.js", "/search.js", "/chart.js", "/format.js"}) {
    auto script = client.request("GET", file);
    EXPECT_EQ(script.status, 200u) << file;
    EXPECT_EQ(script.header_values("Content-Type"), std::vector<std::string>{"text/javascript; charset=utf-8"});
    EXPECT_EQ(script.body.find("http://"), std::string::npos) << file;
    EXPECT_EQ(script.body.find("https://"), std::string::npos) << file;
  }
  EXPECT_EQ(client.request("GET", "/app.css").status, 200u);
  auto settings = client.request("GET", "/config.json");
  ASSERT_EQ(settings.status, 200u);
  EXPECT_EQ(settings.body, fmt::format(R"({{"api_host":"127.0.0.1","api_port":{},"ws_host":"127.0.0.1","ws_port":{}}})",
                                       config.api.port, config.api.ws_port));
}

TEST(Page, TailPausesAndResumesWithoutLossAndSearchPagesOlderInChromium) {
  const std::filesystem::path browser_dir = std::filesystem::path(VARROW_SOURCE_DIR) / "tests" / "browser";
  ASSERT_TRUE(std::filesystem::exists(browser_dir / "node_modules" / "puppeteer-core"))
      << "run scripts/install-deps.sh: it installs the browser test's packages";

  PgDatabase db;
  Config config = loopback_config_without_nats(db);
  ServiceProcess service(config);
  // "Ready" follows the binding of every listener.
  wait_ready(service);

  // The page as the service serves it, on its admin listener.
  ASSERT_TRUE(service.wait_for_output(fmt::format("Page for people: http://127.0.0.1:{}/", config.admin.port)))
      << service.out();
  const auto page_port = config.admin.port;

  const auto artefacts = std::filesystem::current_path() / "page-artefacts";
  const auto output = std::filesystem::current_path() / "page-test.log";
  const std::string command = fmt::format(
      "cd '{}' && VARROW_PAGE_URL=http://127.0.0.1:{}/ VARROW_INGEST_URL=http://127.0.0.1:{} VARROW_ARTEFACTS='{}' "
      "timeout 90 node page_test.mjs > '{}' 2>&1",
      browser_dir.string(), page_port, config.http_adapter.port, artefacts.string(), output.string());
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << read_file(output) << "\nservice:\n" << service.out() << service.err();
  EXPECT_TRUE(std::filesystem::exists(artefacts / "tail.png"));
  EXPECT_TRUE(std::filesystem::exists(artefacts / "search.png"));
  std::printf("screenshots in %s\n", artefacts.c_str());
}
