#pragma once

// Ingestion from a JetStream stream through a durable pull consumer shared by
// every instance. Each message becomes a request that carries its stream
// position to the store, which records it in the same transaction as the
// row; the message is acknowledged only once that transaction committed (or
// the position was found recorded before, or the request was given up for
// its data). A crash anywhere in between makes the server deliver the message
// again, and the recorded position keeps it from being stored twice.

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "config/nats.hpp"
#include "ingest/nats/serve.hpp"
#include "ingest/request_queue.hpp"
#include "model/generic_error.hpp"
#include "model/result.hpp"

namespace varrow::ingest::nats {

// Connects (waiting for a server that is not there yet), finds the stream and
// the consumer of `config.jetstream` (making them when it says so; waiting,
// after one Error line, while JetStream is unavailable) and reads up to
// `batch_max_requests` messages at a time, none while the request queue is
// full. Completes with a GenericError when the stream or the consumer is
// missing and may not be made, or cannot be read for another reason;
// otherwise it reads for the life of the process.
boost::asio::awaitable<Result<void, GenericError>> run_jetstream(config::NatsConfig config, RequestSender sender,
                                                                 client::ClientOptions options,
                                                                 std::size_t batch_max_requests,
                                                                 NatsReports reports = {});

}  // namespace varrow::ingest::nats
