#include "platform/listen.hpp"

#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"
#include "platform/net.hpp"

namespace varrow {
namespace {

using tcp = net::ip::tcp;

boost::system::error_code bind_and_listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
  // Lets a restarted service bind while old connections linger in TIME_WAIT;
  // on Linux it never allows a second listener on a taken port.
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return ec;
  acceptor.bind(endpoint, ec);
  if (ec) return ec;
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  return ec;
}

}  // namespace

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

net::awaitable<Result<tcp::acceptor, GenericError>> bind_listening(std::string host, std::string port) {
  auto executor = co_await net::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service, use_tuple);
  if (resolve_error) co_return GenericError(resolve_error);

  // A resolve that succeeds names at least one address; this is only the
  // error of an empty answer.
  boost::system::error_code last_error = net::error::host_not_found;
  for (const auto& entry : endpoints) {
    tcp::acceptor acceptor(executor);
    last_error = bind_and_listen(acceptor, entry.endpoint());
    if (!last_error) co_return std::move(acceptor);
  }
  co_return GenericError(last_error);
}

void warn_if_open_beyond_loopback(const tcp::acceptor& acceptor, std::string_view address, bool guarded) {
  if (guarded) return;
  boost::system::error_code ignored;
  const auto bound = acceptor.local_endpoint(ignored).address();
  // An IPv4 address inside IPv6 is loopback only when its IPv4 form is.
  const bool loopback =
      bound.is_loopback() || (bound.is_v6() && bound.to_v6().is_v4_mapped() &&
                              net::ip::make_address_v4(net::ip::v4_mapped, bound.to_v6()).is_loopback());
  if (loopback) return;
  log::warn("varrow::security",
            "{} is reachable from other machines and takes no tokens: anyone who reaches it is served "
            "(see auth.tokens)",
            address);
}

}  // namespace varrow
