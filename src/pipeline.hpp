#pragma once

#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "channel.hpp"
#include "db/pool.hpp"
#include "interface/log_request_port.hpp"
#include "log_record.hpp"

namespace varrow::pipeline {

// The storage pipeline: starts every adapter in its own detached task on
// `adapter_executor`, in list order, then takes the requests they deliver one
// at a time, stores each on a pooled connection and forwards the stored record
// into `records`. Never completes.
boost::asio::awaitable<void> run(std::vector<std::unique_ptr<interface::LogRequestPort>> adapters,
                                 db::PoolHandle pool, Sender<LogRecord> records,
                                 boost::asio::any_io_executor adapter_executor);

}  // namespace varrow::pipeline
