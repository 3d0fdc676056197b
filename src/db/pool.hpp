#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/port.hpp"
#include "model/result.hpp"

namespace varrow::db {

// The pool's failure when no connection could be made; the cause was logged
// where it happened.
struct PoolError {
  std::string debug() const { return "Backend(Fail)"; }
};

// A store lent by a pool for one operation; destroying it returns it.
using Lease = std::unique_ptr<DbPort, std::function<void(DbPort*)>>;

// A pool of stores, shared by every task that borrows from it.
class Pool {
 public:
  virtual ~Pool() = default;
  // Waits without a time limit for a free slot.
  virtual boost::asio::awaitable<Result<Lease, PoolError>> get() = 0;
};

using PoolHandle = std::shared_ptr<Pool>;

}  // namespace varrow::db
