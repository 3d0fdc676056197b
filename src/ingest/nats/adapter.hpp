#pragma once

#include <cstddef>

#include "config/nats.hpp"
#include "ingest/log_request_port.hpp"
#include "ingest/nats/reports.hpp"

namespace varrow::ingest::nats {

// Ingestion over NATS: every subject `topic_prefix` + one more token; the
// token after the prefix names the payload's format.
class NatsAdapter final : public LogRequestPort {
 public:
  // With `config.jetstream` it reads the stream instead, fetching up to
  // `batch_max_requests` messages at a time (the pipeline's group bound).
  explicit NatsAdapter(config::NatsConfig config, std::size_t batch_max_requests = 1000, NatsReports reports = {})
      : config_(std::move(config)), batch_max_requests_(batch_max_requests), reports_(std::move(reports)) {}

  boost::asio::awaitable<Result<void, GenericError>> start(RequestSender sender) override;

 private:
  config::NatsConfig config_;
  std::size_t batch_max_requests_;
  NatsReports reports_;
};

}  // namespace varrow::ingest::nats
