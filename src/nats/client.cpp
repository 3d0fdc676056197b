#include "nats/client.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/own_thread.hpp"

namespace varrow::nats {
namespace {

constexpr std::string_view kRefused = "Could not connect to NATS server";

// What a registration with the client holds; deleted by the client's last
// callback for that registration.
using Anchor = std::shared_ptr<Bridge>;

Bridge& bridge_of(void* closure) { return **static_cast<Anchor*>(closure); }

// The client's text for the last failure on this thread, without the source
// location it puts in front ("(conn.c:802): Unexpected protocol: ...").
std::string client_error_text(natsStatus status) {
  const char* last = nats_GetLastError(nullptr);
  std::string_view text = last != nullptr ? last : "";
  if (text.starts_with('(')) {
    if (auto end = text.find("): "); end != std::string_view::npos) text.remove_prefix(end + 3);
  }
  if (text.empty()) text = natsStatus_GetText(status);
  return std::string(text);
}

GenericError status_error(natsStatus status) { return GenericError(client_error_text(status)); }

void on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) noexcept {
  try {
    Delivery delivery;
    const char* subject = natsMsg_GetSubject(msg);
    delivery.subject = subject != nullptr ? subject : "";
    const char* data = natsMsg_GetData(msg);
    if (data != nullptr) delivery.payload.assign(data, static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    natsMsg_Destroy(msg);
    msg = nullptr;
    bridge_of(closure).push(std::move(delivery));
  } catch (...) {
    // Out of memory while copying: this one message is lost; nothing may
    // unwind into the client's thread.
    if (msg != nullptr) natsMsg_Destroy(msg);
  }
}

// The subscription is closed and its handler has returned for the last time.
// Only a failing lock can throw in here, and then ending the process is right.
void on_subscription_complete(void* closure) noexcept {  // NOLINT(bugprone-exception-escape): see above
  auto* anchor = static_cast<Anchor*>(closure);
  (*anchor)->close();
  delete anchor;
}

// What a connection's own notifications hold: the bridge to close when the
// client gives the connection up for good, and who hears of its state.
struct ConnectionHooks {
  std::shared_ptr<Bridge> bridge;
  std::function<void(bool connected)> on_change;
  std::function<void()> on_reconnect;

  void changed(bool connected) const noexcept {
    if (!on_change) return;
    try {
      on_change(connected);
    } catch (...) {
      // Nothing may unwind into the client's thread.
    }
  }

  void reconnected() const noexcept {
    if (on_reconnect) {
      try {
        on_reconnect();
      } catch (...) {
      }
    }
    changed(true);
  }
};

// The client has given the connection up for good (reconnection exhausted or
// the connection closed by the service). Fires once per connection, last of
// its notifications, and never for a connect that failed. Only a failing lock
// can throw in here, and then ending the process is right.
void on_closed(natsConnection*, void* closure) noexcept {  // NOLINT(bugprone-exception-escape): see above
  auto* hooks = static_cast<ConnectionHooks*>(closure);
  hooks->changed(false);
  hooks->bridge->close();
  delete hooks;
}

void on_disconnected(natsConnection*, void* closure) noexcept {
  static_cast<ConnectionHooks*>(closure)->changed(false);
}

void on_reconnected(natsConnection*, void* closure) noexcept { static_cast<ConnectionHooks*>(closure)->reconnected(); }

// The first connection, made in the background after a first attempt failed.
void on_connected(natsConnection*, void* closure) noexcept { static_cast<ConnectionHooks*>(closure)->changed(true); }

// The outcome of a client thread that gave none of its own.
template <class Outcome>
Outcome thread_failure(ThreadFailure why, std::string_view text) {
  if (why == ThreadFailure::NotStarted) {
    return GenericError(fmt::format("Could not start a NATS client thread: {}", text));
  }
  return GenericError(std::string("A NATS client thread ended without an outcome"));
}

// Runs `work` (a blocking call of the client) on a thread of its own and
// resumes the caller on its executor with the outcome.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> on_client_thread(Work work) {
  return on_own_thread(std::move(work), &thread_failure<std::invoke_result_t<Work&>>);
}

}  // namespace

bool Bridge::push(Delivery delivery) {
  const std::size_t bytes = delivery.payload.size() + delivery.subject.size();
  if (pending_bytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes > max_pending_bytes_) {
    pending_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
    if (const auto count = dropped_.note()) {
      log::warn(log_target_, "NATS: dropped {} messages: the service cannot keep up with the deliveries", count);
    }
    return true;
  }
  std::lock_guard lock(mutex_);
  if (sender_ && sender_->send(std::move(delivery))) return true;
  pending_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
  return false;
}

void Bridge::taken(const Delivery& delivery) {
  pending_bytes_.fetch_sub(delivery.payload.size() + delivery.subject.size(), std::memory_order_relaxed);
}

void Bridge::close() {
  std::optional<Sender<Delivery>> closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(sender_);
  }
  // Dropping the sender wakes the receiver; done outside the lock.
}

ClientSecurity ClientSecurity::from_config(const config::NatsConfig& config) {
  return ClientSecurity{static_cast<const config::NatsCredentials&>(config), config.host};
}

namespace {

// The client's options for `security`; a file it cannot read fails here,
// before any connection is tried, with the client's text.
natsStatus apply_security(natsOptions* options, const ClientSecurity& client) {
  const config::NatsCredentials& security = client.credentials;
  natsStatus status = NATS_OK;
  auto text = [](const std::string& value) { return value.empty() ? nullptr : value.c_str(); };
  if (!security.user.empty() || !security.password.empty()) {
    status = natsOptions_SetUserInfo(options, text(security.user), text(security.password));
  } else if (!security.token.empty()) {
    status = natsOptions_SetToken(options, security.token.c_str());
  } else if (!security.nkey.empty()) {
    status = natsOptions_SetNKeyFromSeed(options, security.nkey.c_str(), security.nkey_seed_file.c_str());
  } else if (!security.creds_file.empty()) {
    status = natsOptions_SetUserCredentialsFromFiles(options, security.creds_file.c_str(), nullptr);
  }
  if (status != NATS_OK || security.tls_ca_file.empty()) return status;
  if ((status = natsOptions_SetSecure(options, true)) != NATS_OK) return status;
  if ((status = natsOptions_LoadCATrustedCertificates(options, security.tls_ca_file.c_str())) != NATS_OK) return status;
  if (!security.tls_cert_file.empty()) {
    status = natsOptions_LoadCertificatesChain(options, security.tls_cert_file.c_str(), security.tls_key_file.c_str());
    if (status != NATS_OK) return status;
  }
  return natsOptions_SetExpectedHostname(options, client.expected_hostname.c_str());
}

}  // namespace

std::string server_url(const std::string& host, std::uint16_t port) { return fmt::format("nats://{}:{}", host, port); }

boost::asio::awaitable<Result<Connection, GenericError>> connect(std::string url, std::shared_ptr<Bridge> bridge,
                                                                 ClientOptions client_options) {
  natsOptions* raw_options = nullptr;
  if (natsStatus status = natsOptions_Create(&raw_options); status != NATS_OK) co_return status_error(status);
  Options options(raw_options);
  if (natsStatus status = natsOptions_SetURL(options.get(), url.c_str()); status != NATS_OK) {
    co_return status_error(status);
  }
  if (client_options.security) {
    if (natsStatus status = apply_security(options.get(), *client_options.security); status != NATS_OK) {
      co_return status_error(status);
    }
  }
  if (!client_options.allow_reconnect) {
    if (natsStatus status = natsOptions_SetAllowReconnect(options.get(), false); status != NATS_OK) {
      co_return status_error(status);
    }
  } else {
    // The client's default gives up after about two minutes of outage, and
    // with it the subscription: ingestion over NATS would end for the rest
    // of the run. A negative maximum retries for ever.
    if (natsStatus status = natsOptions_SetMaxReconnect(options.get(), -1); status != NATS_OK) {
      co_return status_error(status);
    }
  }
  if (client_options.no_echo) {
    if (natsStatus status = natsOptions_SetNoEcho(options.get(), true); status != NATS_OK) {
      co_return status_error(status);
    }
  }
  if (client_options.reconnect_wait) {
    if (natsStatus status = natsOptions_SetReconnectWait(options.get(), client_options.reconnect_wait->count());
        status != NATS_OK) {
      co_return status_error(status);
    }
    if (natsStatus status = natsOptions_SetReconnectJitter(options.get(), 0, 0); status != NATS_OK) {
      co_return status_error(status);
    }
  }
  // Ours until a connection exists; from then on the closed notification
  // deletes it (it may even have done so before the connect call returns, so
  // the pointer is only released, never touched, after a success).
  auto hooks = std::make_unique<ConnectionHooks>(ConnectionHooks{
      std::move(bridge), std::move(client_options.on_connection_change), std::move(client_options.on_reconnect)});
  if (natsStatus status = natsOptions_SetClosedCB(options.get(), on_closed, hooks.get()); status != NATS_OK) {
    co_return status_error(status);
  }
  if (natsStatus status = natsOptions_SetDisconnectedCB(options.get(), on_disconnected, hooks.get());
      status != NATS_OK) {
    co_return status_error(status);
  }
  if (natsStatus status = natsOptions_SetReconnectedCB(options.get(), on_reconnected, hooks.get()); status != NATS_OK) {
    co_return status_error(status);
  }
  if (client_options.retry_first_connect) {
    if (natsStatus status = natsOptions_SetRetryOnFailedConnect(options.get(), true, on_connected, hooks.get());
        status != NATS_OK) {
      co_return status_error(status);
    }
  }

  // A copy of the hooks' listener, for the start: the hooks themselves may be
  // gone once the connect call returns.
  ConnectionHooks first{nullptr, hooks->on_change, nullptr};
  auto work = [options = std::move(options), hooks = std::move(hooks),
               first = std::move(first)]() mutable -> Result<Connection, GenericError> {
    natsConnection* raw = nullptr;
    natsStatus status = natsConnection_Connect(&raw, options.get());
    const bool pending = status == NATS_NOT_YET_CONNECTED;
    if (status != NATS_OK && !pending) {
      // A connect that failed never sends the closed notification, so
      // the hooks stay ours and go with this closure.
      if (status == NATS_NO_SERVER) return GenericError(std::string(kRefused));
      return status_error(status);
    }
    (void)hooks.release();
    if (!pending) first.changed(true);
    return Connection(raw, ConnectionDeleter{});
  };
  auto outcome = co_await on_client_thread(std::move(work));
  co_return outcome;
}

boost::asio::awaitable<Result<void, GenericError>> flush(Connection connection) {
  auto work = [connection = std::move(connection)]() -> Result<void, GenericError> {
    if (natsStatus status = natsConnection_Flush(connection.get()); status != NATS_OK) return status_error(status);
    return {};
  };
  auto outcome = co_await on_client_thread(std::move(work));
  co_return outcome;
}

Result<Subscription, GenericError> subscribe(natsConnection& connection, const std::string& subject,
                                             std::shared_ptr<Bridge> bridge, const std::string& queue_group) {
  auto* anchor = new Anchor(std::move(bridge));
  natsSubscription* raw = nullptr;
  const natsStatus subscribed =
      queue_group.empty()
          ? natsConnection_Subscribe(&raw, &connection, subject.c_str(), on_message, anchor)
          : natsConnection_QueueSubscribe(&raw, &connection, subject.c_str(), queue_group.c_str(), on_message, anchor);
  if (natsStatus status = subscribed; status != NATS_OK) {
    delete anchor;
    return status_error(status);
  }
  Subscription subscription(raw);
  if (natsStatus status = natsSubscription_SetOnCompleteCB(raw, on_subscription_complete, anchor); status != NATS_OK) {
    // The subscription closed before the completion callback could be set
    // (the connection went away in between). Its handler may still be
    // running with `anchor` and nothing will say when it has returned, so the
    // anchor is deliberately left alive: a few bytes, once, on a path that
    // ends the adapter.
    return status_error(status);
  }
  // The client's default bound (65536 messages or 64 MiB waiting for the
  // handler) stays: the handler only copies each message into the bridge,
  // which has a bound of its own, so a pending queue that fills means the
  // service cannot keep up, and the server's slow-consumer rules then apply.
  return subscription;
}

}  // namespace varrow::nats
