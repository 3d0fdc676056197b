#pragma once

#include <memory>

#include <libpq-fe.h>

namespace varrow::db::postgres {

// libpq's handles, each given back by its own call when it goes.
struct PgConnDeleter {
  void operator()(PGconn* conn) const noexcept { PQfinish(conn); }
};
using PgConn = std::unique_ptr<PGconn, PgConnDeleter>;

struct PgResultDeleter {
  void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

}  // namespace varrow::db::postgres
