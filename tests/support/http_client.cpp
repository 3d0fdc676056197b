/*
 * Drives HTTP servers from a test thread with blocking calls. A client owns one connection, and
 * requests, raw bytes and reads pass through a helper that picks the TLS stream if there is one
 * and the plain socket otherwise. One read buffer is shared by the reading methods, so bytes that
 * arrive early are kept for the next call. The server side bridges the other way: it starts
 * coroutines on the runtime and blocks on a future until the listener is bound, then leaves
 * serving to run in the background.
 */
#include "support/http_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http/server.hpp"
#include "platform/spawn.hpp"

namespace varrow::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

std::vector<std::string> HttpResponse::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name)) out.push_back(v);
  }
  return out;
}

struct HttpClient::Impl {
  net::io_context context;
  tcp::socket socket{context};
  net::ssl::context tls_context{net::ssl::context::tls_client};
  // Refers to the socket and is built from the TLS context. Members are destroyed in reverse
  // order, so it must stay declared after both.
  std::unique_ptr<net::ssl::stream<tcp::socket&>> tls;
  // May hold bytes beyond the answer just parsed, so it has to live as long as the connection and
  // not just one read.
  beast::flat_buffer buffer;

  // Calls `use` with the stream requests go through.
  template <class Use>
  decltype(auto) with_stream(Use&& use) {
    if (tls) return use(*tls);
    return use(socket);
  }
};

HttpClient::HttpClient(std::uint16_t port, std::chrono::seconds read_limit, const ClientTls* tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  timeval limit{static_cast<time_t>(read_limit.count()), 0};
  ::setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (tls == nullptr) return;
  // The context is set up before the stream is created, because a stream takes its certificate and
  // verify mode from the context at that moment.
  impl_->tls_context.load_verify_file(tls->ca_file);
  impl_->tls_context.set_verify_mode(net::ssl::verify_peer);
  if (!tls->cert_file.empty()) {
    impl_->tls_context.use_certificate_chain_file(tls->cert_file);
    impl_->tls_context.use_private_key_file(tls->key_file, net::ssl::context::pem);
  }
  impl_->tls = std::make_unique<net::ssl::stream<tcp::socket&>>(impl_->socket, impl_->tls_context);
  // Must be in place before the handshake, which is when the server's certificate is checked
  // against the address.
  impl_->tls->set_verify_callback(net::ssl::host_name_verification("127.0.0.1"));
  impl_->tls->handshake(net::ssl::stream_base::client);
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;

HttpResponse HttpClient::request(std::string_view method, std::string_view target, std::string body,
                                 const HeaderList& headers) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1");
  // insert appends where set would replace, so a test can send the same header several times.
  for (const auto& [name, value] : headers) req.insert(name, value);
  req.body() = std::move(body);
  // Derives Content-Length from the body, so it must follow the assignment above.
  req.prepare_payload();
  impl_->with_stream([&](auto& stream) { http::write(stream, req); });
  return read_response(beast::iequals(method, "HEAD"));
}

HttpResponse HttpClient::read_response(bool head) {
  http::response_parser<http::string_body> parser;
  // Lifts the parser's default size limit, which would turn a large answer into an error.
  parser.body_limit(boost::none);
  // An answer to HEAD may state a Content-Length with no body after it. Without the skip, the read
  // would wait for those bytes.
  parser.skip(head);
  impl_->with_stream([&](auto& stream) { http::read(stream, impl_->buffer, parser); });
  auto& res = parser.get();
  HttpResponse out;
  out.status = res.result_int();
  for (const auto& field : res) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = std::move(res.body());
  out.keep_alive = res.keep_alive();
  return out;
}

void HttpClient::send_raw(std::string_view bytes) {
  impl_->with_stream([&](auto& stream) { net::write(stream, net::buffer(bytes)); });
}

// Acts on the TCP socket even when TLS is in use, so no close_notify is sent first.
void HttpClient::shutdown_send() { impl_->socket.shutdown(tcp::socket::shutdown_send); }

std::string HttpClient::read_until_closed() {
  // Starts with what an earlier read_response took in but did not parse, so nothing is lost or out
  // of order.
  std::string out(static_cast<const char*>(impl_->buffer.data().data()), impl_->buffer.size());
  impl_->buffer.clear();
  char chunk[4096];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = impl_->with_stream([&](auto& stream) { return stream.read_some(net::buffer(chunk), ec); });
    out.append(chunk, n);
    // A TLS peer may end without its close_notify: the end all the same.
    if (ec == net::error::eof || ec == net::error::connection_reset || ec == net::ssl::error::stream_truncated) {
      return out;
    }
    if (ec) throw std::runtime_error("connection not closed by the server: " + ec.message());
  }
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds pause) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it runs at least once even with a zero limit, and
  // once more after the last pause.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

namespace {

// A future's value must be default-constructible; a listener is not.
using ListenOutcome = std::unique_ptr<Result<varrow::http::Listener, GenericError>>;

// The arguments are taken by value so that they live in the coroutine's own frame.
net::awaitable<ListenOutcome> listen_boxed(std::string address, tls::ServerContextHandle tls) {
  auto outcome = co_await varrow::http::listen(std::move(address), std::move(tls));
  co_return std::make_unique<Result<varrow::http::Listener, GenericError>>(std::move(outcome));
}

}  // namespace

// Blocks the calling thread until the coroutine finishes, so it belongs on a thread outside the
// runtime. An exception thrown in the coroutine comes out of get().
Result<varrow::http::Listener, GenericError> ServerRunner::listen(std::string address, tls::ServerContextHandle tls) {
  return std::move(
      *net::co_spawn(runtime_.executor(), listen_boxed(std::move(address), std::move(tls)), net::use_future).get());
}

std::uint16_t ServerRunner::start(std::shared_ptr<const varrow::http::Routes> routes, varrow::http::Limits limits,
                                  tls::ServerContextHandle tls) {
  auto listening = listen("127.0.0.1:0", std::move(tls));
  if (!listening) throw std::runtime_error("cannot listen: " + listening.error().message);
  // Read before the listener is moved into serve. Port 0 was asked for, so this is the one the
  // system chose.
  const std::uint16_t port = listening->port();
  spawn_detached(runtime_.executor(), varrow::http::serve(std::move(*listening), std::move(routes), limits),
                 "test server");
  return port;
}

}  // namespace varrow::testing
