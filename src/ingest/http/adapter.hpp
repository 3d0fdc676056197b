#pragma once

#include <functional>

#include "auth/gate.hpp"
#include "config/http_adapter.hpp"
#include "ingest/http/routes.hpp"
#include "ingest/log_request_port.hpp"
#include "tls/handle.hpp"

namespace varrow::ingest::http {

// Ingestion over HTTP: POST "/log" with a JSON log request (or an NDJSON
// batch) as the body, and OTLP logs on POST "/v1/logs".
class HttpAdapter final : public LogRequestPort {
 public:
  // With `tls`, the listener speaks TLS only. The routes count into
  // `counts`; `listening` is told once the listener is bound.
  explicit HttpAdapter(config::HttpAdapterConfig config, auth::GateHandle gate = auth::Gate::open(),
                       tls::ServerContextHandle tls = nullptr, RouteCounts counts = {},
                       std::function<void()> listening = {})
      : config_(std::move(config)),
        gate_(std::move(gate)),
        tls_(std::move(tls)),
        counts_(std::move(counts)),
        listening_(std::move(listening)) {}

  boost::asio::awaitable<Result<void, GenericError>> start(RequestSender sender) override;

 private:
  config::HttpAdapterConfig config_;
  auth::GateHandle gate_;
  tls::ServerContextHandle tls_;
  RouteCounts counts_;
  std::function<void()> listening_;
};

}  // namespace varrow::ingest::http
