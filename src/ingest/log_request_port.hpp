#pragma once

#include <boost/asio/awaitable.hpp>

#include "ingest/request_queue.hpp"
#include "model/generic_error.hpp"
#include "model/result.hpp"

namespace varrow::ingest {

// An ingestion adapter. `start` runs it for the life of the process, queueing
// every accepted request for storage; it completes only when the adapter has
// stopped for good (on an orderly stop, with success), or with the reason it
// failed.
class LogRequestPort {
 public:
  virtual ~LogRequestPort() = default;
  virtual boost::asio::awaitable<Result<void, GenericError>> start(RequestSender sender) = 0;
};

}  // namespace varrow::ingest
