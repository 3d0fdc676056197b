#pragma once

#include "config/nats.hpp"
#include "ingest/log_request_port.hpp"

namespace varrow::ingest::nats {

// Ingestion over NATS: every subject `topic_prefix` + one more token; the
// token after the prefix names the payload's format.
class NatsAdapter final : public LogRequestPort {
 public:
  explicit NatsAdapter(config::NatsConfig config) : config_(std::move(config)) {}

  boost::asio::awaitable<Result<void, GenericError>> start(RequestSender sender) override;

 private:
  config::NatsConfig config_;
};

}  // namespace varrow::ingest::nats
