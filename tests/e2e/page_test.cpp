// The browser page: its routes as any listener mounts them, and in headless
// Chromium as the running service serves it on its admin listener, driven by
// puppeteer scripts (tests/browser) through the tail, the search and a
// restart of the service.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "http/routes.hpp"
#include "service_config.hpp"
#include "service_process.hpp"
#include "support/http_client.hpp"
#include "support/pg_fixture.hpp"
#include "support/tokens.hpp"
#include "web/page.hpp"

using varrow::config::Config;
using varrow::testing::eventually;
using varrow::testing::free_port;
using varrow::testing::HttpClient;
using varrow::testing::loopback_config_without_nats;
using varrow::testing::PgDatabase;
using varrow::testing::ServerRunner;
using varrow::testing::ServiceProcess;
using varrow::testing::wait_ready;

namespace {

// A file that cannot be opened gives an empty string, so a failure message can include a log that
// was never written.
std::string page_file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Scripts and their packages are found in the source tree, while logs and screenshots go to the
// directory the test runs in.
const std::filesystem::path browser_dir = std::filesystem::path(VARROW_SOURCE_DIR) / "tests" / "browser";

bool browser_packages_installed() { return std::filesystem::exists(browser_dir / "node_modules" / "puppeteer-core"); }

// The shell command that runs one browser script against `config`'s running
// service, with `env` added to its environment and its output in `output`.
std::string browser_script(const char* script, const Config& config, const std::string& env,
                           const std::filesystem::path& output) {
  // The command changes directory first, so `output` and paths inside `env` must be absolute; the
  // callers build them from current_path(). The assignments before `timeout` reach node through
  // its environment. After 90 seconds `timeout` ends the script and exits with 124, so a hung
  // browser shows up as a nonzero status.
  return fmt::format(
      "cd '{}' && VARROW_PAGE_URL=http://127.0.0.1:{}/ VARROW_INGEST_URL=http://127.0.0.1:{} {} "
      "timeout 90 node {} > '{}' 2>&1",
      browser_dir.string(), config.admin.port, config.http_adapter.port, env, script, output.string());
}

}  // namespace

// Needs no database or service process: the routes are mounted on a test server in this process.
// The API ports come from the default configuration and are compared as text, without a connection
// to them.
TEST(Page, ServesItsFilesAndTheAddressesOfTheApis) {
  Config config = Config::defaults();
  config.api.host = "127.0.0.1";
  config.api.ws_host = "127.0.0.1";
  ServerRunner runner;
  auto routes = std::make_shared<varrow::http::Routes>();
  varrow::web::mount_page(*routes, config.api);
  HttpClient client(runner.start(routes));

  auto index = client.request("GET", "/");
  ASSERT_EQ(index.status, 200u);
  EXPECT_EQ(index.header_values("Content-Type"), std::vector<std::string>{"text/html; charset=utf-8"});
  EXPECT_NE(index.body.find(R"(<script type="module" src="app.js">)"), std::string::npos);
  // The root path and the explicit file name must give the same page.
  EXPECT_EQ(client.request("GET", "/index.html").body, index.body);
  // Every file the page names is served, as a module where it is one, and
  // nothing is loaded from elsewhere.
  for (const char* file : {"/app.js", "/tail.js", "/search.js", "/chart.js", "/format.js", "/access.js"}) {
    auto script = client.request("GET", file);
    EXPECT_EQ(script.status, 200u) << file;
    EXPECT_EQ(script.header_values("Content-Type"), std::vector<std::string>{"text/javascript; charset=utf-8"});
    // An absolute address in a script would let the page depend on another host, so neither scheme
    // may appear in the text.
    EXPECT_EQ(script.body.find("http://"), std::string::npos) << file;
    EXPECT_EQ(script.body.find("https://"), std::string::npos) << file;
  }
  EXPECT_EQ(client.request("GET", "/app.css").status, 200u);
  auto settings = client.request("GET", "/config.json");
  ASSERT_EQ(settings.status, 200u);
  // An exact text comparison, so key order and spacing count too. The doubled braces are format
  // escapes for single ones.
  EXPECT_EQ(settings.body, fmt::format(R"({{"api_host":"127.0.0.1","api_port":{},"ws_host":"127.0.0.1","ws_port":{}}})",
                                       config.api.port, config.api.ws_port));
}

TEST(Page, TailPausesAndResumesWithoutLossAndSearchPagesOlderInChromium) {
  ASSERT_TRUE(browser_packages_installed()) << "run scripts/install-deps.sh: it installs the browser test's packages";

  PgDatabase db;
  Config config = loopback_config_without_nats(db);
  ServiceProcess service(config);
  // "Ready" follows the binding of every listener.
  wait_ready(service);

  // The page as the service serves it, on its admin listener.
  ASSERT_TRUE(service.wait_for_output(fmt::format("Page for people: http://127.0.0.1:{}/", config.admin.port)))
      << service.out();

  const auto artefacts = std::filesystem::current_path() / "page-artefacts";
  const auto output = std::filesystem::current_path() / "page-test.log";
  // std::system gives a wait status, not a plain exit code, but zero still means that the shell
  // and the script ended successfully. The call blocks until then, so the log is complete when it
  // is read below.
  const int status = std::system(
      browser_script("page_test.mjs", config, fmt::format("VARROW_ARTEFACTS='{}'", artefacts.string()), output)
          .c_str());
  EXPECT_EQ(status, 0) << page_file_text(output) << "\nservice:\n" << service.out() << service.err();
  EXPECT_TRUE(std::filesystem::exists(artefacts / "tail.png"));
  EXPECT_TRUE(std::filesystem::exists(artefacts / "search.png"));
  std::printf("screenshots in %s\n", artefacts.c_str());
}

// The service runs with authentication configured, and both tokens reach the script through its
// environment. Since the script's output goes to its own file, the searches at the end concern
// what the service itself printed.
TEST(Page, AsksForAReadTokenAndSendsItOnRequestsAndTheFeedInChromium) {
  ASSERT_TRUE(browser_packages_installed()) << "run scripts/install-deps.sh: it installs the browser test's packages";

  PgDatabase db;
  Config config = loopback_config_without_nats(db);
  config.auth = varrow::testing::test_auth_config();
  ServiceProcess service(config);
  wait_ready(service);

  const auto output = std::filesystem::current_path() / "page-token-test.log";
  const int status = std::system(browser_script("token_test.mjs", config,
                                                fmt::format("VARROW_READ_TOKEN='{}' VARROW_INGEST_TOKEN='{}'",
                                                            varrow::testing::kReadToken, varrow::testing::kIngestToken),
                                                output)
                                     .c_str());
  EXPECT_EQ(status, 0) << page_file_text(output) << "\nservice:\n" << service.out() << service.err();
  // No token reached the console.
  EXPECT_EQ(service.out().find(varrow::testing::kReadToken), std::string::npos);
  EXPECT_EQ(service.out().find(varrow::testing::kIngestToken), std::string::npos);
}

// Test and script take turns through files in a shared folder. The script writes `shown`, the test
// stops the service and inserts rows, the script writes `noticed`, and the test starts a new
// service and writes `restarted`. If a wait fails, the remaining steps are skipped and the
// script's status is still checked at the end.
TEST(Page, TailReconnectsAfterARestartAndShowsWhatWasStoredWhileItWasAway) {
  ASSERT_TRUE(browser_packages_installed()) << "run scripts/install-deps.sh: it installs the browser test's packages";

  PgDatabase db;
  Config config = loopback_config_without_nats(db);
  auto service = std::make_unique<ServiceProcess>(config);
  wait_ready(*service);

  const auto handshake = std::filesystem::current_path() / "page-reconnect";
  // Files left by an earlier run would satisfy the waits at once and let the steps run out of
  // order.
  std::filesystem::remove_all(handshake);
  std::filesystem::create_directories(handshake);
  const auto output = std::filesystem::current_path() / "page-reconnect-test.log";
  // Written by the browser thread and read after the block has joined it, so no lock is needed.
  // The initial -1 differs from success.
  int status = -1;
  {
    // Joined on every way out of this block; the script ends itself within 90 s.
    std::jthread browser([&] {
      status = std::system(
          browser_script("reconnect_test.mjs", config, fmt::format("VARROW_HANDSHAKE='{}'", handshake.string()), output)
              .c_str());
    });
    // The 60 seconds apply to each file separately and poll for existence alone; the contents are
    // not read.
    const auto written = [&](const char* name) {
      return eventually([&] { return std::filesystem::exists(handshake / name); }, std::chrono::seconds(60));
    };
    if (written("shown")) {
      service->signal(SIGTERM);
      // Waiting for the exit ensures the old process is gone before the rows are inserted, so it
      // cannot deliver them itself.
      EXPECT_EQ(service->wait_exit(), 0) << service->out();
      // Stored while no service runs: only a resume from the last shown id brings these.
      db.execute(
          "INSERT INTO log_records (level, log_t, app, metadata, msg) "
          "SELECT 1, now(), 'web', '{}', 'while away ' || i FROM generate_series(1, 3) AS i");
      // The new service starts once the page has reported the loss; a quicker restart could pass
      // without the page seeing an outage.
      if (written("noticed")) {
        // The new object is constructed before the old one is destroyed. Both use the same ports,
        // which works because the old process has already exited.
        service = std::make_unique<ServiceProcess>(config);
        wait_ready(*service);
        // Opening the stream creates the empty file, and its existence is the signal.
        std::ofstream(handshake / "restarted").flush();
      }
    }
  }
  // `service` points to the restarted process if the sequence got that far, otherwise to the first
  // one, so its output can be printed either way.
  EXPECT_EQ(status, 0) << page_file_text(output) << "\nservice:\n" << service->out() << service->err();
}
