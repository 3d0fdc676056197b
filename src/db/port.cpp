#include "db/port.hpp"

namespace varrow::db {

boost::asio::awaitable<Result<DbPort::StoredRows, Error>> DbPort::store_logs(std::span<const LogRequest> requests) {
  if (requests.size() != 1) co_return Error{ErrorKind::Unknown, "this store stores one request at a time"};
  auto stored = co_await store_log(requests.front());
  // The one-row store cannot tell a row it could not read back from one it
  // did not store; either way the request is given up, as it always was.
  if (!stored) co_return stored.error();
  StoredRows rows;
  rows.push_back(std::move(*stored));
  co_return rows;
}

}  // namespace varrow::db
