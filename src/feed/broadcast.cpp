#include "feed/broadcast.hpp"

#include <exception>
#include <string>

#include "log/log.hpp"
#include "platform/fatal.hpp"

namespace varrow::feed {

boost::asio::awaitable<void> broadcast_log_records(Receiver<LogRecord> records, RegistryHandle registry) {
  while (auto record = co_await records.receive()) {
    log::debug(kLogTarget, "Trying to broadcast log_record {} to ws connections", record->id);

    // Written once whatever the number of clients, and only when one is to
    // get it; every queue shares the text.
    std::vector<std::shared_ptr<Outbox>> overflowed;
    try {
      overflowed = registry->offer_to_all(*record, [&record] {
        auto text = std::make_shared<std::string>();
        record->write_json(*text);
        return Message(std::move(text));
      });
    } catch (const std::exception& e) {
      report_task_fault("serializes correctly", e.what());
      co_return;
    }

    // Reported after the registry lock is released.
    for (const auto& outbox : overflowed) log_send_failure(outbox->peer(), outbox->overflow_reason());
  }
}

}  // namespace varrow::feed
