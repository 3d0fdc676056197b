/*
 * Runs HTTP ingestion: builds the server around the request sender, binds the configured address
 * and then serves on it.
 */
#include "ingest/http/adapter.hpp"

#include <fmt/format.h>

#include "ingest/http/routes.hpp"

namespace varrow::ingest::http {

boost::asio::awaitable<Result<void, GenericError>> HttpAdapter::start(RequestSender sender) {
  auto server = make_server(std::move(sender), config_.ack, std::chrono::seconds(config_.ack_timeout_s),
                            config_.max_decompressed_bytes, gate_, counts_);
  auto listener = co_await varrow::http::listen(fmt::format("{}:{}", config_.host, config_.port), tls_);
  if (!listener) co_return listener.error();
  // A failed bind has already returned, so this reports success only; the test is needed because
  // the callback may be empty.
  if (listening_) listening_();
  co_await server.serve(std::move(*listener));
  co_return Result<void, GenericError>{};
}

}  // namespace varrow::ingest::http
