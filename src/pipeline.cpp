#include "pipeline.hpp"

#include "log.hpp"
#include "spawn.hpp"

namespace varrow::pipeline {
namespace {

constexpr const char* kTarget = "varrow";

boost::asio::awaitable<void> adapter_task(std::unique_ptr<interface::LogRequestPort> adapter,
                                          Sender<LogRequest> sender) {
  auto result = co_await adapter->start(std::move(sender));
  if (!result) log::error(kTarget, "{}", result.error().message);
}

// One request: borrow, store, forward, return the connection. The connection
// is held across the forward so that records leave in storing order.
boost::asio::awaitable<void> store_and_forward(LogRequest request, db::Pool& pool, Sender<LogRecord>& records) {
  // The diagnostic text is built only when Debug lines can pass.
  if (log::enabled(log::Level::Debug)) log::debug(kTarget, "{}", request.debug_pretty());
  auto lease = co_await pool.get();
  if (!lease) {
    log::warn(kTarget, "Could not get db client from pool");
    co_return;
  }
  auto stored = co_await (*lease)->store_log(request);
  if (!stored) {
    log::error(kTarget, "Couldn't store record: {}", stored.error().display());
    co_return;
  }
  log::debug(kTarget, "Record with id {} and msg \"{}\" stored", stored->id, request.msg);
  if (!records.send(std::move(*stored))) {
    log::warn(kTarget, "Could not send LogRecord into channel.\n\t{}", SendError::text);
  }
}

}  // namespace

boost::asio::awaitable<void> run(std::vector<std::unique_ptr<interface::LogRequestPort>> adapters,
                                 db::PoolHandle pool, Sender<LogRecord> records,
                                 boost::asio::any_io_executor adapter_executor) {
  // The pipeline keeps `sender` for ever, so the channel never closes and
  // receiving never yields nothing.
  auto [sender, receiver] = make_channel<LogRequest>();
  for (auto& adapter : adapters) {
    spawn_detached(adapter_executor, adapter_task(std::move(adapter), sender), "ingestion adapter");
  }
  adapters.clear();
  for (;;) {
    auto request = co_await receiver.receive();
    if (!request) continue;  // unreachable while `sender` lives
    co_await store_and_forward(std::move(*request), *pool, records);
  }
}

}  // namespace varrow::pipeline
