#pragma once

#include <cstddef>

#include <boost/asio/any_io_executor.hpp>

#include "config/db.hpp"
#include "db/pool.hpp"

namespace varrow::db::postgres {

// The service's pool of PostgresAdapters over `config`; opens nothing until
// the first get. Connection I/O runs on `executor`.
db::PoolHandle create_pool(const config::DbConfig& config, std::size_t max_size,
                           boost::asio::any_io_executor executor);

}  // namespace varrow::db::postgres
