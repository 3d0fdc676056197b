#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/server.hpp"
#include "platform/runtime.hpp"

namespace varrow::testing {

struct HttpResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  bool keep_alive = false;

  // Every value of the header `name` (compared without regard to case).
  std::vector<std::string> header_values(std::string_view name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What a client speaking TLS trusts and presents.
struct ClientTls {
  std::string ca_file;    // the server's certificate must verify against it, for 127.0.0.1
  std::string cert_file;  // a client certificate, or empty
  std::string key_file;
};

// A blocking HTTP/1.1 client on one connection to 127.0.0.1, for driving a
// server from the test thread. Every read gives up after a few seconds, so a
// server that never answers fails the test instead of hanging it. With
// `tls` the connection first makes its TLS handshake (throws when it fails).
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port, std::chrono::seconds read_limit = std::chrono::seconds(5),
                      const ClientTls* tls = nullptr);
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;

  // Sends one request and reads its answer; throws on a network failure.
  // A HEAD request's answer is read without a body.
  HttpResponse request(std::string_view method, std::string_view target, std::string body = {},
                       const HeaderList& headers = {});

  // Reads one answer, as after send_raw (an interim 100 answer counts as one).
  HttpResponse read_response(bool head = false);

  // Sends bytes as they are, for requests no client library would write.
  void send_raw(std::string_view bytes);
  // Half-closes the connection: the server reads end of stream.
  void shutdown_send();
  // Everything the server sends until it closes the connection.
  std::string read_until_closed();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Polls `condition` every `pause` until it holds or `limit` passes; true when
// it held. For effects that follow an answer, such as the line logged after it
// was sent; a condition that costs a query wants a longer pause.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5),
                std::chrono::milliseconds pause = std::chrono::milliseconds(2));

// Runs servers on two worker threads for the life of a test.
class ServerRunner {
 public:
  ServerRunner() : runtime_(2) {}

  // http::listen on the runtime, waited for from the calling thread.
  Result<http::Listener, GenericError> listen(std::string address, tls::ServerContextHandle tls = nullptr);

  // Listens on 127.0.0.1 port 0, starts serving and returns the bound port.
  std::uint16_t start(std::shared_ptr<const http::Routes> routes, http::Limits limits = {},
                      tls::ServerContextHandle tls = nullptr);

  Runtime& runtime() { return runtime_; }

 private:
  Runtime runtime_;
};

}  // namespace varrow::testing
