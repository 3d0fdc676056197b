#pragma once

#include "auth/gate.hpp"
#include "config/http_adapter.hpp"
#include "ingest/log_request_port.hpp"
#include "tls/handle.hpp"

namespace varrow::ingest::http {

// Ingestion over HTTP: POST "/log" with a JSON log request as the body.
class HttpAdapter final : public LogRequestPort {
 public:
  // With `tls`, the listener speaks TLS only.
  explicit HttpAdapter(config::HttpAdapterConfig config, auth::GateHandle gate = auth::Gate::open(),
                       tls::ServerContextHandle tls = nullptr)
      : config_(std::move(config)), gate_(std::move(gate)), tls_(std::move(tls)) {}

  boost::asio::awaitable<Result<void, GenericError>> start(RequestSender sender) override;

 private:
  config::HttpAdapterConfig config_;
  auth::GateHandle gate_;
  tls::ServerContextHandle tls_;
};

}  // namespace varrow::ingest::http
