#pragma once

#include <boost/asio/awaitable.hpp>

#include "channel.hpp"
#include "generic_error.hpp"
#include "log_request.hpp"
#include "result.hpp"

namespace varrow::interface {

// An ingestion adapter. `start` runs it for the life of the process, sending
// every accepted request into the request channel; it completes only when the
// adapter has stopped for good, with success or the reason it failed.
class LogRequestPort {
 public:
  virtual ~LogRequestPort() = default;
  virtual boost::asio::awaitable<Result<void, GenericError>> start(Sender<LogRequest> sender) = 0;
};

}  // namespace varrow::interface
