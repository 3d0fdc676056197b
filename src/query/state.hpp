#pragma once

#include "db/pool.hpp"

namespace varrow::query {

// What every handler of the query API reaches: the one pool all requests share.
struct State {
  db::PoolHandle pool;
};

}  // namespace varrow::query
