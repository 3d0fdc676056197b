/*
 * Hands the request sender to a newly built server, then waits in its run on the configured host
 * and port, whose result it returns.
 */
#include "interface/http/adapter.hpp"

#include <fmt/format.h>

#include "interface/http/routes.hpp"

namespace varrow::interface::http {

boost::asio::awaitable<Result<void, GenericError>> HttpAdapter::start(RequestSender sender) {
  auto server = make_server(std::move(sender), config_.ack);
  co_return co_await server.run(fmt::format("{}:{}", config_.host, config_.port));
}

}  // namespace varrow::interface::http
