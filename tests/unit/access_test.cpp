// Who may do what, seen from outside: every listener with tokens configured,
// asked by clients with each kind of credential, over plain TCP and TLS.

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "admin/server.hpp"
#include "auth/credentials.hpp"
#include "db/pool.hpp"
#include "db/port.hpp"
#include "feed/listener.hpp"
#include "feed/registry.hpp"
#include "ingest/http/routes.hpp"
#include "ingest/request_queue.hpp"
#include "metrics/exposition.hpp"
#include "platform/spawn.hpp"
#include "query/routes.hpp"
#include "support/empty_store.hpp"
#include "support/exposition.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/ports.hpp"
#include "support/records.hpp"
#include "support/test_ca.hpp"
#include "support/tokens.hpp"
#include "tls/server_context.hpp"
#include "web/page.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace db = varrow::db;
using tcp = net::ip::tcp;
using varrow::Result;
using namespace varrow::testing;

namespace {

// A store with nothing in it: a listing that gets through is answered 200.
class EmptyPool final : public db::Pool {
 public:
  // Each call hands out a new store together with the function that deletes it, so requests share
  // no state through the pool.
  net::awaitable<Result<db::Lease, db::PoolError>> get() override {
    co_return db::Lease(new EmptyStore(), [](db::DbPort* store) { delete store; });
  }
};

using varrow::testing::kAll;
const std::string kLogBody = R"({"lvl":1,"log_t":"2026-12-17T05:00:00Z","app":"web","meta":{},"msg":"hello"})";

// The credentials a client may present, as the Authorization header's value
// (none: no header).
struct Credential {
  const char* name;
  std::optional<std::string> authorization;
};

// The order is the column order of Endpoint::statuses: a credential added or moved here needs the
// same change in every row of the endpoint table. The first entry has no value at all, which
// stands for a request without the header, unlike "Bearer " with nothing after it.
const std::vector<Credential>& credentials() {
  static const std::vector<Credential> all = {
      {"none", std::nullopt},
      {"basic", "Basic dXNlcjpwYXNz"},
      {"empty bearer", "Bearer "},
      {"64 KiB token", "Bearer " + std::string(60 * 1024, 'k')},
      {"unknown", fmt::format("Bearer {}", kUnknownToken)},
      {"ingest", fmt::format("Bearer {}", kIngestToken)},
      {"read", fmt::format("Bearer {}", kReadToken)},
      {"admin", fmt::format("Bearer {}", kAdminToken)},
  };
  return all;
}

struct Endpoint {
  const char* listener;
  const char* method;
  const char* target;
  std::string body;
  // The status for each credential, in the order of credentials().
  std::vector<unsigned> statuses;
};

// One CA for the whole binary: making keys takes a while.
const TestCa& test_ca() {
  static const TestCa ca;
  return ca;
}

// The service's TLS context over the test CA's certificates, clients
// verified against the same CA.
varrow::tls::ServerContextHandle server_tls() {
  // A client certificate is checked against ca.pem when one is shown but is not demanded: the TLS
  // runs below also connect without one and get as far as the token check.
  const auto& ca = test_ca();
  auto made = varrow::tls::ServerContext::make({ca.path("server.pem"), ca.path("server.key"), ca.path("ca.pem")});
  if (!made) throw std::runtime_error(made.error());
  return std::move(*made);
}

// Runs the ingestion, query and admin listeners side by side, once over plain TCP and once over
// TLS, as the parameter says. All three hold the same gate, so its counters add up the requests
// made to any of them. Nothing consumes the ingestion queue while a test runs, which lets a test
// count what got through.
class Access : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    LogCapture::instance().clear();
    gate_ = test_gate();
    if (GetParam()) {
      tls_ = server_tls();
      // The client trusts the test CA but shows no certificate of its own, so the Authorization
      // header alone decides in these tests.
      client_tls_ = ClientTls{test_ca().path("ca.pem"), {}, {}};
    }
    // The tests expect 201 for a record although nobody takes it from the queue, so this relies on
    // the Accepted mode; a mode that waits for a consumer would leave the client without its
    // answer.
    ports_["ingestion"] = runner_.start(
        varrow::ingest::http::make_server(queue_.sender(), varrow::config::AckMode::Accepted, {},
                                          varrow::config::HttpAdapterConfig::default_max_decompressed_bytes, gate_)
            .routes(),
        {}, tls_);
    ports_["query"] =
        runner_.start(varrow::query::make_server(std::make_shared<EmptyPool>(), gate_).routes(), {}, tls_);
    // The page is mounted so that the admin listener has "/" and "/config.json" to serve, two
    // paths the table below expects to be open to everyone.
    varrow::admin::Mount page = [](varrow::http::Routes& routes) { varrow::web::mount_page(routes, {}); };
    ports_["admin"] = runner_.start(varrow::admin::make_routes({page}, gate_), {}, tls_);
  }

  // The client gets a pointer to the fixture's own TLS settings, which outlive any client made in
  // a test body. A listener name that SetUp() did not register makes at() throw.
  HttpClient client(const std::string& listener) {
    return HttpClient(ports_.at(listener), std::chrono::seconds(5), client_tls_ ? &*client_tls_ : nullptr);
  }

  // Takes out what a test left in the queue and hands it to finished(), as a consumer would, while
  // the servers and the queue still exist.
  void TearDown() override { queue_.finished(queue_.try_receive_batch(kAll, kAll)); }

  varrow::auth::GateHandle gate_;
  varrow::tls::ServerContextHandle tls_;
  std::optional<ClientTls> client_tls_;
  varrow::ingest::RequestQueue queue_{kAll};
  // Declared after the gate, the TLS context and the queue, and so destroyed before them: the
  // runner goes while the fixture's queue is still there for its servers.
  ServerRunner runner_;
  std::map<std::string, std::uint16_t> ports_;
};

}  // namespace

// Sends each row's request once per credential. A credential that names no known token gives 401
// and a known token without the scope gives 403. With the right scope the status is the route's
// own, for example 405 for GET /log with the ingest token. Rows with the same status in every
// column are requests that need no credential.
TEST_P(Access, EveryHttpEndpointAnswersEachCredentialAsItsScopeSays) {
  //                                                         none basic empty 64KiB unknown ingest read admin
  const Endpoint endpoints[] = {
      {"ingestion", "POST", "/log", kLogBody, {401, 401, 401, 401, 401, 201, 403, 403}},
      // Every route of the ingestion listener is guarded, the OTLP one too (let
      // through, it refuses this body's type).
      {"ingestion", "POST", "/v1/logs", kLogBody, {401, 401, 401, 401, 401, 415, 403, 403}},
      // So is a path no route serves.
      {"ingestion", "POST", "/v1/traces", kLogBody, {401, 401, 401, 401, 401, 405, 403, 403}},
      {"ingestion", "GET", "/log", "", {401, 401, 401, 401, 401, 405, 403, 403}},
      // Browsers send preflights without credentials.
      {"ingestion", "OPTIONS", "/log", "", {200, 200, 200, 200, 200, 200, 200, 200}},
      {"query", "GET", "/logs", "", {401, 401, 401, 401, 401, 403, 200, 403}},
      {"query", "GET", "/apps", "", {401, 401, 401, 401, 401, 403, 200, 403}},
      {"query", "GET", "/volume?bucket=3600", "", {401, 401, 401, 401, 401, 403, 200, 403}},
      {"query", "OPTIONS", "/logs", "", {200, 200, 200, 200, 200, 200, 200, 200}},
      {"admin", "GET", "/metrics", "", {401, 401, 401, 401, 401, 403, 403, 200}},
      {"admin", "GET", "/no-such-page", "", {401, 401, 401, 401, 401, 403, 403, 404}},
      {"admin", "GET", "/health", "", {200, 200, 200, 200, 200, 200, 200, 200}},
      // This process never finished a start-up: not ready, but answered.
      {"admin", "GET", "/ready", "", {503, 503, 503, 503, 503, 503, 503, 503}},
      {"admin", "GET", "/", "", {200, 200, 200, 200, 200, 200, 200, 200}},
      {"admin", "GET", "/config.json", "", {200, 200, 200, 200, 200, 200, 200, 200}},
  };
  for (const auto& endpoint : endpoints) {
    // Checked first, since the loop indexes both lists with the same i and a short row would be
    // read past its end.
    ASSERT_EQ(endpoint.statuses.size(), credentials().size());
    // One connection per endpoint: a refusal keeps it open for the next request.
    HttpClient client = this->client(endpoint.listener);
    for (std::size_t i = 0; i < credentials().size(); ++i) {
      const auto& credential = credentials()[i];
      HeaderList headers;
      if (credential.authorization) headers.emplace_back("Authorization", *credential.authorization);
      const auto answer = client.request(endpoint.method, endpoint.target, endpoint.body, headers);
      const std::string where =
          fmt::format("{} {} on {} with {}", endpoint.method, endpoint.target, endpoint.listener, credential.name);
      EXPECT_EQ(answer.status, endpoint.statuses[i]) << where << ": " << answer.body;
      // The challenge belongs to 401 alone: a 403 means the token was recognised, so asking for
      // another login would mislead the client. Comparing the whole list of values also catches a
      // header that is sent twice.
      if (answer.status == 401) {
        EXPECT_EQ(answer.header_values("WWW-Authenticate"), std::vector<std::string>{R"(Bearer realm="varrow")"})
            << where;
      } else {
        EXPECT_TRUE(answer.header_values("WWW-Authenticate").empty()) << where;
      }
      if (answer.status == 401 || answer.status == 403) {
        EXPECT_EQ(answer.header_values("Content-Type"), std::vector<std::string>{"application/json"}) << where;
        // The answer must not echo the credential it refused. The open connection checked next is
        // also what lets this client go on with the next credential.
        EXPECT_EQ(answer.body.find("Bearer"), std::string::npos) << where << ": " << answer.body;
        EXPECT_TRUE(answer.keep_alive) << where;
      }
      if (std::string_view(endpoint.listener) != "admin") {
        // A browser sends Authorization only when the preflight's answer names it.
        EXPECT_EQ(answer.header_values("Access-Control-Allow-Headers"), std::vector<std::string>{"*, Authorization"})
            << where;
      }
    }
  }
  // Only the ingest token's one accepted request reached the queue.
  EXPECT_EQ(queue_.try_receive_batch(kAll, kAll).size(), 1u);
}

// Where the refusals in the table above keep the connection, a refusal with a large body must end
// it. The token here is well formed but unknown, so the status is 401 and not 403.
TEST_P(Access, ARefusedRequestsLargeBodyIsNotReadAndTheConnectionCloses) {
  HttpClient client = this->client("ingestion");
  // Past what a refused request may send, short of what the server drains before it closes.
  const std::string large(512 * 1024, 'x');
  const auto answer = client.request("POST", "/log", large, {{"Authorization", "Bearer nope"}});
  EXPECT_EQ(answer.status, 401u);
  // Body bytes left unread on a connection that stayed open would be taken for the start of the
  // next request.
  EXPECT_FALSE(answer.keep_alive);
  // The server still serves others.
  HttpClient next = this->client("ingestion");
  EXPECT_EQ(next.request("POST", "/log", kLogBody, {{"Authorization", fmt::format("Bearer {}", kIngestToken)}}).status,
            201u);
}

// Makes two accepted requests and one malformed one on the ingestion listener, then reads the
// counters through the admin listener, which shares the gate.
TEST_P(Access, TheMetricsCountRequestsByTokenAndRefusalsByReason) {
  // The source is set for the whole process and not for one server. The function keeps its own
  // copy of the gate's handle, and the source is reset once the text is read, so that later tests
  // do not report this gate.
  varrow::metrics::set_access_source(
      [gate = gate_](varrow::metrics::ExpositionWriter& out) { gate->write_metrics(out); });
  HttpClient ingest = this->client("ingestion");
  const HeaderList shipper{{"Authorization", fmt::format("Bearer {}", kIngestToken)}};
  ingest.request("POST", "/log", kLogBody, shipper);
  ingest.request("POST", "/log", kLogBody, shipper);
  ingest.request("POST", "/log", kLogBody, {{"Authorization", "Basic x"}});
  HttpClient admin = this->client("admin");
  const auto text =
      admin.request("GET", "/metrics", {}, {{"Authorization", fmt::format("Bearer {}", kAdminToken)}}).body;
  varrow::metrics::set_access_source(nullptr);
  const auto samples = parse_exposition(text);
  // The two accepted posts count for "shipper", while the Basic one counts only as malformed. The
  // scrape is itself a request with the admin token and is counted before the text is written,
  // hence 1 for "operator". A missing sample makes at() throw, which fails the test too.
  EXPECT_EQ(samples.at(R"(varrow_auth_requests_total{token="shipper"})"), 2);
  EXPECT_EQ(samples.at(R"(varrow_auth_requests_total{token="operator"})"), 1);
  EXPECT_EQ(samples.at(R"(varrow_auth_refusals_total{reason="malformed"})"), 1);
}

// Bool() gives false and then true; the function names the two runs Plain and Tls, where the
// default would be 0 and 1.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, Access, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

namespace {

// The handshake is written out by hand so that a case can send broken fields and read a refusal as
// an ordinary HTTP answer. Each field ends its own line, so the last line break added makes the
// empty line that ends the request head.
std::string upgrade_request(const HeaderList& headers) {
  std::string request =
      "GET /?min_level=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [name, value] : headers) request += fmt::format("{}: {}\r\n", name, value);
  return request + "\r\n";
}

}  // namespace

class FeedAccess : public ::testing::TestWithParam<bool> {};

// Sends one raw handshake per case, each on a new connection, and checks the answer against the
// registry of connected clients. After the table the two runs part: the TLS run tries client
// certificates and returns, and the plain run finishes with a real WebSocket client.
TEST_P(FeedAccess, TheUpgradeNeedsAReadTokenInAuthorizationOrOfferedAsAProtocol) {
  LogCapture::instance().clear();
  varrow::Runtime server(2);
  auto registry = std::make_shared<varrow::feed::ConnectionRegistry>();
  const std::uint16_t port = free_port();
  const auto tls = GetParam() ? server_tls() : nullptr;
  const ClientTls client_tls{test_ca().path("ca.pem"), {}, {}};
  const ClientTls* use_tls = GetParam() ? &client_tls : nullptr;
  varrow::spawn_detached(
      server.executor(),
      varrow::feed::listen_for_monitoring_clients("127.0.0.1", port, registry, nullptr, test_gate(), tls), "listener");
  // The listener is spawned detached and does not tell the test when it has bound the port, so the
  // test tries to connect until that works. Going on at once could find the port still closed.
  ASSERT_TRUE(wait_until([&] { return port_open(port); }));

  const auto bearer = [](std::string_view token) { return fmt::format("Bearer {}", token); };
  const std::string read_protocol = varrow::auth::bearer_protocol(kReadToken);
  // An empty protocol list means that the answer must not have the field at all.
  struct Case {
    const char* what;
    HeaderList headers;
    unsigned status;
    std::vector<std::string> protocol;  // the answer's Sec-WebSocket-Protocol
  };
  // The answer names the feed's protocol and does not repeat the one that carries the token: a
  // client that offers only the token's gets in with no protocol chosen. An Authorization header
  // decides as soon as it is present, so in the last case the good token offered as a protocol
  // does not rescue the bad header.
  const Case cases[] = {
      {"nothing", {}, 401, {}},
      {"read token", {{"Authorization", bearer(kReadToken)}}, 101, {}},
      {"ingest token", {{"Authorization", bearer(kIngestToken)}}, 403, {}},
      {"admin token", {{"Authorization", bearer(kAdminToken)}}, 403, {}},
      {"unknown token", {{"Authorization", bearer(kUnknownToken)}}, 401, {}},
      {"wrong scheme", {{"Authorization", "Basic dXNlcjpwYXNz"}}, 401, {}},
      {"protocol form", {{"Sec-WebSocket-Protocol", "varrow, " + read_protocol}}, 101, {"varrow"}},
      {"protocol form without the feed's", {{"Sec-WebSocket-Protocol", read_protocol}}, 101, {}},
      {"protocol form, ingest",
       {{"Sec-WebSocket-Protocol", "varrow, " + varrow::auth::bearer_protocol(kIngestToken)}},
       403,
       {}},
      {"protocol form, broken", {{"Sec-WebSocket-Protocol", "varrow, varrow.bearer.!!"}}, 401, {}},
      {"the feed's protocol alone", {{"Sec-WebSocket-Protocol", "varrow"}}, 401, {}},
      {"a bad header wins over the protocol",
       {{"Authorization", "Basic x"}, {"Sec-WebSocket-Protocol", "varrow, " + read_protocol}},
       401,
       {}},
  };
  std::size_t accepted = 0;
  for (const auto& c : cases) {
    // The client accepted before has gone.
    ASSERT_TRUE(wait_until([&] { return registry->size() == 0; })) << c.what;
    // Lives for one round only: its destruction ends the connection, which is what the wait at the
    // top of the next round relies on.
    HttpClient client(port, std::chrono::seconds(5), use_tls);
    client.send_raw(upgrade_request(c.headers));
    const auto answer = client.read_response();
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
    EXPECT_EQ(answer.header_values("Sec-WebSocket-Protocol"), c.protocol) << c.what;
    if (c.status == 401) {
      EXPECT_EQ(answer.header_values("WWW-Authenticate"), std::vector<std::string>{R"(Bearer realm="varrow")"})
          << c.what;
    }
    if (c.status == 101) {
      ++accepted;
      // The client can read the 101 before the server has registered the connection, so the size
      // is waited for and not compared at once.
      EXPECT_TRUE(wait_until([&] { return registry->size() == 1; })) << c.what;
    } else {
      // Refused: closed, and nothing registered.
      EXPECT_NO_THROW(client.read_until_closed()) << c.what;
      EXPECT_EQ(registry->size(), 0u) << c.what;
    }
  }
  // The three are the read token in the header and the two protocol forms that carry it, with and
  // without the feed's own protocol.
  EXPECT_EQ(accepted, 3u);
  EXPECT_TRUE(wait_until([&] { return registry->size() == 0; }));

  if (GetParam()) {
    // A verified client certificate stands for the token of its name, which
    // has the read scope; one from another CA does not get through TLS.
    const ClientTls with_certificate{test_ca().path("ca.pem"), test_ca().path("client.pem"),
                                     test_ca().path("client.key")};
    HttpClient client(port, std::chrono::seconds(5), &with_certificate);
    // No token in either form is sent, so only the certificate can let this client in.
    client.send_raw(upgrade_request({}));
    EXPECT_EQ(client.read_response().status, 101u);
    const ClientTls stranger{test_ca().path("ca.pem"), test_ca().path("other-client.pem"),
                             test_ca().path("other-client.key")};
    // With TLS 1.3 a client can finish its side of the handshake before the server rejects its
    // certificate, and the error then shows only on a later write or read. So connecting, sending
    // and reading all stand in the block, and a throw from any of them will do.
    EXPECT_ANY_THROW({
      HttpClient refused(port, std::chrono::seconds(5), &stranger);
      refused.send_raw(upgrade_request({}));
      refused.read_response();
    });
    // The client below speaks WebSocket over a bare TCP socket and could not talk to a TLS
    // listener.
    return;
  }

  // A WebSocket client as a browser offers it: the feed's protocol and the token's.
  net::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  // Beast builds the upgrade request itself; the decorator is called on it before it is sent and
  // is the place to add a field.
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
    request.set(beast::http::field::sec_websocket_protocol, "varrow, " + read_protocol);
  }));
  websocket::response_type response;
  // This overload throws when the server refuses the upgrade, so a refusal fails the test here.
  ws.handshake(response, "127.0.0.1", "/");
  EXPECT_EQ(response[beast::http::field::sec_websocket_protocol], "varrow");
  EXPECT_TRUE(wait_until([&] { return registry->size() == 1; }));
  // An orderly end with a close frame, where the raw clients above just drop the connection; the
  // registry has to forget the client in this case too.
  ws.close(websocket::close_code::normal);
  EXPECT_TRUE(wait_until([&] { return registry->size() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, FeedAccess, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });
