#pragma once

// The NATS C client wrapped for the adapter: owned handles, a connect that
// runs on a thread of its own, and the bridge that carries deliveries from the
// client's threads into a coroutine.
//
// Contract: nothing here throws into the client's threads. connect and
// subscribe report failures as GenericError values; the bridge's callbacks
// swallow everything.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nats/nats.h>
#include <boost/asio/awaitable.hpp>

#include "config/nats.hpp"
#include "log/throttle.hpp"
#include "model/generic_error.hpp"
#include "model/result.hpp"
#include "platform/channel.hpp"

namespace varrow::nats {

// One message as the client delivered it, copied out of the client's buffers
// so that the natsMsg can be released on the delivery thread at once. Reply
// subject and headers are not used by the service and not copied.
struct Delivery {
  std::string subject;
  std::string payload;
};

struct ConnectionDeleter {
  void operator()(natsConnection* connection) const noexcept { natsConnection_Destroy(connection); }
};
struct SubscriptionDeleter {
  void operator()(natsSubscription* subscription) const noexcept { natsSubscription_Destroy(subscription); }
};
struct OptionsDeleter {
  void operator()(natsOptions* options) const noexcept { natsOptions_Destroy(options); }
};

// Shared, so that a blocking call running on a thread of its own keeps the
// connection alive even if the task that started it is torn down meanwhile.
using Connection = std::shared_ptr<natsConnection>;
using Subscription = std::unique_ptr<natsSubscription, SubscriptionDeleter>;
using Options = std::unique_ptr<natsOptions, OptionsDeleter>;

// Hands deliveries from the client's threads to the adapter's coroutine
// through a channel; closing it ends the channel, so the coroutine learns
// that no message will come any more.
//
// The client keeps calling back for a while after the service has released
// its handles (a handler may still be running when a subscription is
// destroyed, the closed notification comes from a thread of the client's
// own). Each registration with the client therefore holds its own
// shared_ptr to the bridge, released by the client's last callback for that
// registration, and the bridge outlives every callback.
//
// What waits in the bridge is bounded in bytes: past the bound a delivery is
// dropped and counted (a Warn line at most once a second, under the owner's
// `log_target`), since the client cannot be told to slow down.
class Bridge {
 public:
  static constexpr std::size_t kDefaultMaxPendingBytes = 64 * 1024 * 1024;
  static constexpr std::string_view kDefaultLogTarget = "varrow::nats";

  explicit Bridge(Sender<Delivery> sender, std::string log_target = std::string(kDefaultLogTarget),
                  std::size_t max_pending_bytes = kDefaultMaxPendingBytes)
      : sender_(std::move(sender)), log_target_(std::move(log_target)), max_pending_bytes_(max_pending_bytes) {}

  // False once closed, or when the receiving side is gone; a delivery dropped
  // for the bound counts as pushed.
  bool push(Delivery delivery);
  // The receiving side took `delivery` out: its bytes leave the bound.
  void taken(const Delivery& delivery);
  void close();

 private:
  std::mutex mutex_;  // guards sender_; held for one send or one close
  std::optional<Sender<Delivery>> sender_;
  const std::string log_target_;
  const std::size_t max_pending_bytes_;
  std::atomic<std::size_t> pending_bytes_{0};
  log::ThrottledCount dropped_;
};

// Credentials and TLS, from the `nats` section; empty texts are left out.
struct ClientSecurity {
  config::NatsCredentials credentials;
  // The name the server's certificate must hold: the configured host.
  std::string expected_hostname;

  static ClientSecurity from_config(const config::NatsConfig& config);
};

struct ClientOptions {
  // The client reconnects after a lost connection, without a limit on the
  // attempts, unless this is off; only the tests turn it off, to see the
  // connection closed for good.
  bool allow_reconnect = true;
  // The pause between two attempts, exactly (without the client's random
  // addition); the client's own default unless set. Only the tests set it,
  // to outlast many attempts in moments.
  std::optional<std::chrono::milliseconds> reconnect_wait;
  // When the first attempt finds no server, connect succeeds anyway and the
  // client goes on trying in the background, as after a lost connection.
  bool retry_first_connect = false;
  // The server does not send what this connection publishes back to its own
  // subscriptions: a publisher that also listens has no echo to read and drop.
  bool no_echo = false;
  // Told each time the connection goes (false) or comes (true), on a thread
  // of the client's own (or the connecting one, for a first attempt that
  // reached the server): it must not throw or wait.
  std::function<void(bool connected)> on_connection_change;
  // Told, the same way, each time a lost connection is made again, before
  // on_connection_change hears of it.
  std::function<void()> on_reconnect;
  // Shared rather than held: GCC 12 relocates a prvalue coroutine argument
  // into the coroutine's frame bytewise, which strings held here would not
  // survive (their short-text buffer points back into the original).
  std::shared_ptr<const ClientSecurity> security;
};

// "nats://" + host + ":" + port for the client.
std::string server_url(const std::string& host, std::uint16_t port);

// Connects on a thread of its own (the client's connect blocks) and resumes
// the caller on its executor. The bridge is closed when the client gives the
// connection up for good. A refused connection gives "Could not connect to
// NATS server", any other failure the client's own text. With
// `retry_first_connect` a connection comes back even if the server was not
// reached (yet); its state at the start is natsConnection_Status's, and
// `on_connection_change` tells of every change after it (and of the start
// when the first attempt reached the server).
boost::asio::awaitable<Result<Connection, GenericError>> connect(std::string url, std::shared_ptr<Bridge> bridge,
                                                                 ClientOptions options);

// One round trip to the server, on a thread of its own: once it succeeds the
// server has every subscription made before it.
boost::asio::awaitable<Result<void, GenericError>> flush(Connection connection);

// An asynchronous subscription whose deliveries go into the bridge, which is
// closed when the subscription ends. Does not wait for the server. With a
// `queue_group`, the server hands each message to one member of the group.
Result<Subscription, GenericError> subscribe(natsConnection& connection, const std::string& subject,
                                             std::shared_ptr<Bridge> bridge, const std::string& queue_group = {});

}  // namespace varrow::nats
