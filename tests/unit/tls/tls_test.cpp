// TLS on a listener as outside tools see it: the openssl command, curl, a
// certificate rotated under open connections, and clients that never finish
// (or never start) their handshake.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "admin/server.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/test_ca.hpp"
#include "support/tokens.hpp"
#include "tls/server_context.hpp"

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace varrow::testing;

namespace {

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::instance().clear();
    auto made = varrow::tls::ServerContext::make({ca_.path("server.pem"), ca_.path("server.key"), ca_.path("ca.pem")});
    ASSERT_TRUE(made) << made.error();
    tls_ = std::move(*made);
    varrow::http::Limits limits;
    // Short, so that the test sees clients that stall cut off.
    limits.head_time = std::chrono::milliseconds(500);
    port_ = runner_.start(varrow::admin::make_routes({}, test_gate()), limits, tls_);
  }

  // The openssl command as a client of the listener; OPENSSL_CONF=/dev/null
  // lifts the system's own floor, so that a refusal is the server's.
  CommandOutput s_client(const std::string& options) const {
    return run_command(
        fmt::format("echo | OPENSSL_CONF=/dev/null timeout 10 openssl s_client -connect 127.0.0.1:{} "
                    "-CAfile {} -verify_return_error {}",
                    port_, ca_.path("ca.pem"), options));
  }

  TestCa ca_;
  varrow::tls::ServerContextHandle tls_;
  ServerRunner runner_;
  std::uint16_t port_ = 0;
};

}  // namespace

TEST_F(Tls, OnlyVersionsOnePointTwoAndOnePointThreeAreSpoken) {
  for (const char* old : {"-tls1", "-tls1_1"}) {
    const auto refused = s_client(fmt::format("{} -cipher DEFAULT@SECLEVEL=0", old));
    EXPECT_NE(refused.status, 0) << old << "\n" << refused.output;
    // The server's alert, not a refusal of the client's own.
    EXPECT_NE(refused.output.find("alert protocol version"), std::string::npos) << old << "\n" << refused.output;
  }
  for (const auto& [option, version] : {std::pair{"-tls1_2", "TLSv1.2"}, std::pair{"-tls1_3", "TLSv1.3"}}) {
    const auto accepted = s_client(option);
    EXPECT_EQ(accepted.status, 0) << option << "\n" << accepted.output;
    // "New, TLSv1.3, Cipher is ..." for either version; the session block that
    // also names it is not printed for a TLS 1.3 session whose ticket comes late.
    EXPECT_NE(accepted.output.find(fmt::format("New, {}, Cipher is", version)), std::string::npos) << accepted.output;
    EXPECT_NE(accepted.output.find("Verify return code: 0 (ok)"), std::string::npos) << accepted.output;
  }
}

TEST_F(Tls, CurlWithTheTestCaIsServedAndAClientCertificateStandsForItsToken) {
  const std::string curl =
      fmt::format("curl -sS --max-time 10 --cacert {} -o /dev/null -w '%{{http_code}}' ", ca_.path("ca.pem"));
  const std::string url = fmt::format("https://127.0.0.1:{}/metrics", port_);
  struct Case {
    const char* what;
    std::string options;
    std::string output;
  };
  const Case cases[] = {
      {"no credential", "", "401"},
      {"admin token", fmt::format("-H 'Authorization: Bearer {}' ", kAdminToken), "200"},
      // cert-client holds the read scope only.
      {"client certificate", fmt::format("--cert {} --key {} ", ca_.path("client.pem"), ca_.path("client.key")), "403"},
      {"the health probe needs nothing", "", "200"},
  };
  for (const auto& c : cases) {
    const std::string target =
        std::string_view(c.what).starts_with("the health") ? fmt::format("https://127.0.0.1:{}/health", port_) : url;
    const auto result = run_command(curl + c.options + target);
    EXPECT_EQ(result.status, 0) << c.what << ": " << result.output;
    EXPECT_EQ(result.output, c.output) << c.what;
  }
  // A certificate from a CA the service does not trust ends the handshake.
  const auto stranger = run_command(
      fmt::format("{} --cert {} --key {} {}", curl, ca_.path("other-client.pem"), ca_.path("other-client.key"), url));
  EXPECT_NE(stranger.status, 0) << stranger.output;
  // Without the test CA, curl refuses the service's certificate.
  const auto untrusted = run_command(fmt::format("curl -sS --max-time 10 -o /dev/null {}", url));
  EXPECT_NE(untrusted.status, 0) << untrusted.output;
}

TEST_F(Tls, ARotatedCertificateIsServedAfterAReloadWhileOpenConnectionsGoOn) {
  const ClientTls trusting{ca_.path("ca.pem"), {}, {}};
  HttpClient before(port_, std::chrono::seconds(5), &trusting);
  EXPECT_EQ(before.request("GET", "/health").status, 200u);
  EXPECT_NE(s_client("-tls1_3").output.find("O = first"), std::string::npos);

  ca_.rotate_server("second");
  ASSERT_TRUE(tls_->reload());
  EXPECT_NE(s_client("-tls1_3").output.find("O = second"), std::string::npos);
  // The connection made before still answers.
  EXPECT_EQ(before.request("GET", "/health").status, 200u);

  // A reload that cannot read its files keeps the certificate in use.
  std::filesystem::remove(ca_.path("server.key"));
  const auto failed = tls_->reload();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find(ca_.path("server.key")), std::string::npos) << failed.error();
  EXPECT_NE(s_client("-tls1_3").output.find("O = second"), std::string::npos);
}

TEST_F(Tls, PlainHttpAndStalledHandshakesEndAloneWithoutLeakingDescriptors) {
  net::io_context io;
  const ClientTls trusting{ca_.path("ca.pem"), {}, {}};
  HttpClient good(port_, std::chrono::seconds(5), &trusting);
  EXPECT_EQ(good.request("GET", "/health").status, 200u);
  tcp::socket probe(io);  // makes the context's own descriptors before counting
  probe.open(tcp::v4());
  probe.close();
  const std::size_t before = open_descriptors();

  std::vector<tcp::socket> plain;
  std::vector<tcp::socket> stalled;
  for (int i = 0; i < 8; ++i) {
    plain.emplace_back(io).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    net::write(plain.back(), net::buffer(std::string_view("GET /health HTTP/1.1\r\nHost: x\r\n\r\n")));
    stalled.emplace_back(io).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    // The first bytes of a ClientHello's record, and then nothing.
    static constexpr unsigned char kPartial[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
    net::write(stalled.back(), net::buffer(kPartial));
  }
  // Meanwhile clients that speak TLS are served, without waiting for the
  // stalled ones (eight of which, one after the other, would take 4 s).
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(good.request("GET", "/health").status, 200u);
  HttpClient another(port_, std::chrono::seconds(5), &trusting);
  EXPECT_EQ(another.request("GET", "/health").status, 200u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

  // Every bad connection is closed by the server: plain HTTP at once, a
  // stalled handshake when its time is up.
  auto closed_by_server = [](tcp::socket& socket) {
    std::array<char, 1024> sink;
    boost::system::error_code ec;
    while (!ec) socket.read_some(net::buffer(sink), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  };
  for (auto& socket : plain) EXPECT_TRUE(closed_by_server(socket));
  for (auto& socket : stalled) EXPECT_TRUE(closed_by_server(socket));
  plain.clear();
  stalled.clear();
  { HttpClient gone = std::move(another); }
  // Both ends of every bad connection are closed; the good one still answers.
  EXPECT_TRUE(wait_until([&] { return open_descriptors() <= before; }, std::chrono::seconds(5)))
      << open_descriptors() << " open, " << before << " before";
  EXPECT_EQ(good.request("GET", "/health").status, 200u);
}
