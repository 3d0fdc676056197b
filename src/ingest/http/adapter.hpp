#pragma once

#include "config/http_adapter.hpp"
#include "ingest/log_request_port.hpp"

namespace varrow::ingest::http {

// Ingestion over HTTP: POST "/log" with a JSON log request as the body.
class HttpAdapter final : public LogRequestPort {
 public:
  explicit HttpAdapter(config::HttpAdapterConfig config) : config_(std::move(config)) {}

  boost::asio::awaitable<Result<void, GenericError>> start(RequestSender sender) override;

 private:
  config::HttpAdapterConfig config_;
};

}  // namespace varrow::ingest::http
