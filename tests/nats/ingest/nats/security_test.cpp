// The NATS adapter against nats-servers that want credentials and TLS: it
// connects and ingests with the right ones, and stops with the server's
// reason with wrong ones.

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "ingest/nats/serve.hpp"
#include "ingest/request_queue.hpp"
#include "nats/nats_helpers.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/nats_server.hpp"
#include "support/records.hpp"
#include "support/test_ca.hpp"

namespace varrow::ingest::nats {
namespace {

using testing::LogCapture;
using testing::TestCa;

using varrow::testing::kAll;

// An NKey user made for the test, in the text forms NATS reads: the public
// key ("U...") and the seed ("SU..."), each base32 with a CRC-16 (XMODEM)
// over its bytes, low byte first.
struct NKeyUser {
  std::string public_key;
  std::string seed;
};

std::string nkey_text(std::vector<unsigned char> bytes) {
  std::uint16_t crc = 0;
  for (unsigned char byte : bytes) {
    crc ^= static_cast<std::uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc =
          (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
  }
  bytes.push_back(static_cast<unsigned char>(crc & 0xff));
  bytes.push_back(static_cast<unsigned char>(crc >> 8));
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string text;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      text += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) text += kAlphabet[(buffer << (5 - bits)) & 31];
  return text;
}

NKeyUser make_nkey_user() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) throw std::runtime_error("no Ed25519 key");
  std::array<unsigned char, 32> secret{};
  std::array<unsigned char, 32> open{};
  std::size_t secret_size = secret.size();
  std::size_t open_size = open.size();
  const bool read = EVP_PKEY_get_raw_private_key(key, secret.data(), &secret_size) == 1 &&
                    EVP_PKEY_get_raw_public_key(key, open.data(), &open_size) == 1;
  EVP_PKEY_free(key);
  if (!read) throw std::runtime_error("cannot read the Ed25519 key");
  constexpr unsigned char kUser = 20 << 3;
  constexpr unsigned char kSeed = 18 << 3;
  std::vector<unsigned char> public_bytes{kUser};
  public_bytes.insert(public_bytes.end(), open.begin(), open.end());
  std::vector<unsigned char> seed_bytes{static_cast<unsigned char>(kSeed | (kUser >> 5)),
                                        static_cast<unsigned char>((kUser & 31) << 3)};
  seed_bytes.insert(seed_bytes.end(), secret.begin(), secret.end());
  return NKeyUser{nkey_text(public_bytes), nkey_text(seed_bytes)};
}

// Publishes one message with the same credentials and TLS as `config`.
void publish(const config::NatsConfig& config, const std::string& subject, const std::string& payload) {
  natsOptions* options = nullptr;
  ASSERT_EQ(natsOptions_Create(&options), NATS_OK);
  natsOptions_SetURL(options, fmt::format("nats://127.0.0.1:{}", config.port).c_str());
  if (!config.user.empty()) natsOptions_SetUserInfo(options, config.user.c_str(), config.password.c_str());
  if (!config.token.empty()) natsOptions_SetToken(options, config.token.c_str());
  if (!config.nkey.empty()) {
    natsOptions_SetNKeyFromSeed(options, config.nkey.c_str(), config.nkey_seed_file.c_str());
  }
  natsOptions_SetSecure(options, true);
  natsOptions_LoadCATrustedCertificates(options, config.tls_ca_file.c_str());
  if (!config.tls_cert_file.empty()) {
    natsOptions_LoadCertificatesChain(options, config.tls_cert_file.c_str(), config.tls_key_file.c_str());
  }
  natsConnection* connection = nullptr;
  ASSERT_EQ(natsConnection_Connect(&connection, options), NATS_OK) << nats_GetLastError(nullptr);
  EXPECT_EQ(natsConnection_PublishString(connection, subject.c_str(), payload.c_str()), NATS_OK);
  EXPECT_EQ(natsConnection_Flush(connection), NATS_OK);
  natsConnection_Destroy(connection);
  natsOptions_Destroy(options);
}

}  // namespace

TEST(NatsSecurity, ConnectsWithItsCredentialsOverTlsAndStopsWithTheServersReasonOtherwise) {
  const TestCa ca;
  const NKeyUser known = make_nkey_user();
  const NKeyUser stranger = make_nkey_user();
  const std::string known_seed = ca.path("known.nk");
  const std::string stranger_seed = ca.path("stranger.nk");
  std::ofstream(known_seed) << known.seed << "\n";
  std::ofstream(stranger_seed) << stranger.seed << "\n";
  const std::string nkey_users = fmt::format("authorization {{ users = [ {{ nkey: {} }} ] }}", known.public_key);
  struct Case {
    const char* what;
    std::string authorization;  // the server's
    bool verify_client;         // the server asks for a client certificate
    std::function<void(config::NatsConfig&)> credentials;
    std::string failure;  // empty: it connects and ingests
  };
  const Case cases[] = {
      {"user and password", "authorization { user: varrow, password: s3cret }", false,
       [](config::NatsConfig& c) {
         c.user = "varrow";
         c.password = "s3cret";
       },
       ""},
      {"a wrong password", "authorization { user: varrow, password: s3cret }", false,
       [](config::NatsConfig& c) {
         c.user = "varrow";
         c.password = "guess";
       },
       "Authorization Violation"},
      {"a token, and a client certificate the server verifies", "authorization { token: t0ken }", true,
       [&](config::NatsConfig& c) {
         c.token = "t0ken";
         c.tls_cert_file = ca.path("client.pem");
         c.tls_key_file = ca.path("client.key");
       },
       ""},
      {"no client certificate where one is required", "authorization { token: t0ken }", true,
       // The server ends the connection after the handshake; the client
       // reports the answer it never got.
       [](config::NatsConfig& c) { c.token = "t0ken"; }, "Expected 'PONG'"},
      {"an NKey the server knows, signing with its seed file", nkey_users, false,
       [&](config::NatsConfig& c) {
         c.nkey = known.public_key;
         c.nkey_seed_file = known_seed;
       },
       ""},
      {"an NKey the server does not know", nkey_users, false,
       [&](config::NatsConfig& c) {
         c.nkey = stranger.public_key;
         c.nkey_seed_file = stranger_seed;
       },
       "Authorization Violation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture::instance().clear();
    const std::uint16_t port = testing::free_port();
    const std::string server_config = ca.path(fmt::format("nats-{}.conf", port));
    std::ofstream(server_config) << fmt::format(
        "host: 127.0.0.1\nport: {}\ntls {{ cert_file: \"{}\"\n key_file: \"{}\"\n ca_file: \"{}\"\n verify: {} "
        "}}\n{}\n",
        port, ca.path("server.pem"), ca.path("server.key"), ca.path("ca.pem"), c.verify_client, c.authorization);
    testing::NatsServerProcess server(port, {"-c", server_config});

    config::NatsConfig config;
    config.host = "127.0.0.1";
    config.port = port;
    config.topic_prefix = fmt::format("secure.{}.", port);
    config.tls_ca_file = ca.path("ca.pem");
    c.credentials(config);

    boost::asio::io_context context;
    // The connect runs on a thread of the client's own, which may still be
    // inside its hand-over to `context` when a case ends: the context
    // outlives each case by a moment.
    const std::shared_ptr<void> grace(nullptr,
                                      [](void*) { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
    RequestQueue requests(kAll);
    std::optional<Result<void, GenericError>> outcome;
    client::ClientOptions options;
    options.allow_reconnect = false;
    boost::asio::co_spawn(context, run(config, requests.sender(), options),
                          [&](std::exception_ptr, Result<void, GenericError> done) { outcome = std::move(done); });
    const bool settled = testing::run_until(
        context, [&] { return outcome.has_value() || LogCapture::instance().contains("NATS: Awaiting messages"); });
    ASSERT_TRUE(settled);
    if (!c.failure.empty()) {
      ASSERT_TRUE(outcome.has_value());
      ASSERT_FALSE(outcome->has_value());
      EXPECT_NE(outcome->error().message.find(c.failure), std::string::npos) << outcome->error().message;
      continue;
    }
    ASSERT_FALSE(outcome.has_value()) << outcome->error().message;
    publish(config, config.topic_prefix + "j", testing::request_json("over tls"));
    std::vector<Submission> got;
    ASSERT_TRUE(testing::run_until(context, [&] {
      got = requests.try_receive_batch(kAll, kAll);
      return !got.empty();
    }));
    EXPECT_EQ(got.front().request.msg, "over tls");
    requests.finished(got);
    // Closing the queue ends the adapter at its next message.
    requests.close();
    publish(config, config.topic_prefix + "j", testing::request_json("last"));
    EXPECT_TRUE(testing::run_until(context, [&] { return outcome.has_value(); }));
    context.run_for(std::chrono::seconds(2));
  }
  // The client frees a connection that failed (and its TLS state) on threads
  // of its own; the leak check at exit must not find that half done.
  std::this_thread::sleep_for(std::chrono::seconds(2));
}

}  // namespace varrow::ingest::nats
