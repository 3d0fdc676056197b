/*
 * Gives the store's tests their connections and records. connect_adapter opens a connection and
 * builds an adapter on it as a coroutine, and open_adapter drives that to its end on the test's
 * context and turns an error into an exception. make_pool and make_request build a pool and a log
 * request directly.
 */
#pragma once

// Shared by the store's database tests.

#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "config/db.hpp"
#include "db/postgres/async_pool.hpp"
#include "db/postgres/connection.hpp"
#include "db/postgres/pool_manager.hpp"
#include "db/postgres/postgres_adapter.hpp"
#include "model/log_request.hpp"
#include "support/async.hpp"

namespace varrow::testing {

// Takes the configuration by value: a coroutine keeps its own copy in its frame, so the caller's
// object need not outlive the suspensions.
inline boost::asio::awaitable<Result<std::unique_ptr<db::postgres::PostgresAdapter>, db::Error>> connect_adapter(
    config::DbConfig config, boost::asio::any_io_executor executor) {
  auto connection =
      co_await db::postgres::Connection::connect(db::postgres::ConnectionSettings::from_config(config), executor);
  if (!connection) co_return connection.error();
  // The adapter takes over the connection, so `connection` must not be used after this.
  co_return co_await db::postgres::PostgresAdapter::create(std::move(*connection));
}

// A connected adapter, or the test fails with the reason.
inline std::unique_ptr<db::postgres::PostgresAdapter> open_adapter(boost::asio::io_context& context,
                                                                   const config::DbConfig& config) {
  // The adapter's connection is bound to this context, which therefore has to outlive the adapter
  // and be run for each later call.
  auto adapter = run_until_done(context, connect_adapter(config, context.get_executor()));
  if (!adapter) throw std::runtime_error("cannot open an adapter: " + adapter.error().message);
  return std::move(*adapter);
}

// A pool of `max_size` adapters over `config`, made as the service's are but
// without its shares, limits or reports.
inline std::shared_ptr<db::AsyncPool<db::postgres::PostgresManager>> make_pool(const config::DbConfig& config,
                                                                               std::size_t max_size,
                                                                               boost::asio::any_io_executor executor) {
  return std::make_shared<db::AsyncPool<db::postgres::PostgresManager>>(
      db::postgres::PostgresManager(config, std::move(executor)), max_size);
}

inline LogRequest make_request(Level lvl, const char* log_t, std::string app, nlohmann::json meta, std::string msg) {
  auto time = DateTime::parse(log_t);
  // A mistyped time stops the test here rather than storing a record with a wrong one.
  if (!time) throw std::runtime_error("bad time in test: " + time.error());
  LogRequest request;
  request.lvl = lvl;
  request.log_t = *time;
  request.app = std::move(app);
  request.meta = std::move(meta);
  request.msg = std::move(msg);
  return request;
}

}  // namespace varrow::testing
